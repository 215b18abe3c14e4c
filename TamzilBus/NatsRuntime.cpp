#include "TamzilBus/NatsRuntime.hpp"

#include <nats/nats.h>
#include <openssl/crypto.h>

#include <array>
#include <mutex>
#include <utility>

namespace tamzil::bus::NatsRuntime {

boost::asio::thread_pool& blockingPool() {
    // Connects, closes, flushes and pings; requests and publishes never come here.
    static boost::asio::thread_pool pool(8);
    return pool;
}

void keepTlsStateAtExit() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

void releaseThreadMemory() { nats_ReleaseThreadMemory(); }

namespace {

using MessageBatch = std::array<natsMsg*, heldMessageBatch>;

// Small messages freed and not yet handed to libnats. Never destroyed, so what waits at
// the end of a process stays reachable rather than leaked.
struct WaitingMessages {
    std::mutex mutex;
    MessageBatch messages{};
    std::size_t count = 0;
    std::size_t payloadBytes = 0;

    // Called with the mutex held; empties the list into batch and returns how many it held.
    std::size_t takeAll(MessageBatch& batch) {
        batch = messages;
        payloadBytes = 0;
        return std::exchange(count, 0);
    }
};

WaitingMessages& waitingMessages() {
    static auto* waiting = new WaitingMessages;
    return *waiting;
}

// One wake of the collector serves the whole batch: it takes every message queued by then.
void destroyBatch(const MessageBatch& batch, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) natsMsg_Destroy(batch[i]);
}

}  // namespace

void releaseMessage(natsMsg* message) {
    if (message == nullptr) return;
    const auto payload = static_cast<std::size_t>(natsMsg_GetDataLength(message));
    if (payload > heldMessagePayloadLimit) {
        natsMsg_Destroy(message);
        return;
    }
    MessageBatch batch;
    std::size_t count = 0;
    {
        WaitingMessages& waiting = waitingMessages();
        std::lock_guard lock(waiting.mutex);
        waiting.messages[waiting.count++] = message;
        waiting.payloadBytes += payload;
        if (waiting.count < heldMessageBatch && waiting.payloadBytes < heldPayloadBytes) return;
        count = waiting.takeAll(batch);
    }
    destroyBatch(batch, count);
}

void releaseWaitingMessages() {
    MessageBatch batch;
    std::size_t count = 0;
    {
        WaitingMessages& waiting = waitingMessages();
        std::lock_guard lock(waiting.mutex);
        count = waiting.takeAll(batch);
    }
    destroyBatch(batch, count);
}

}  // namespace tamzil::bus::NatsRuntime

extern "C" void tamzil_nats_runtime_finish_work() {
    tamzil::bus::NatsRuntime::blockingPool().join();
    tamzil::bus::NatsRuntime::releaseWaitingMessages();
}
