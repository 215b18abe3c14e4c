#include "TamzilBus/NatsClient.hpp"

#include "TamzilBus/NatsRuntime.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <variant>

namespace tamzil::bus {
namespace {

// Holds a client's events until its owner installs the handlers.
struct ConnectionRelay {
    using Event = std::variant<NatsClientEvent, std::string>;

    std::mutex mutex;
    NatsClient::DropHandler onDrop;
    NatsClient::ErrorHandler onError;
    bool attached = false;
    std::vector<Event> pending;

    void deliver(Event event) {
        std::unique_lock lock(mutex);
        if (!attached) {
            pending.push_back(std::move(event));
            return;
        }
        auto drop = onDrop;
        auto error = onError;
        lock.unlock();
        hand(drop, error, event);
    }

    static void hand(const NatsClient::DropHandler& drop, const NatsClient::ErrorHandler& error, const Event& event) {
        if (const auto* kind = std::get_if<NatsClientEvent>(&event)) {
            if (drop) drop(*kind);
        } else if (error) {
            error(std::get<std::string>(event));
        }
    }
};

NatsRuntime::Registry<ConnectionRelay>& relays() {
    static auto* registry = new NatsRuntime::Registry<ConnectionRelay>;
    return *registry;
}

void onClosed(natsConnection*, void* closure) {
    if (const auto relay = relays().find(NatsRuntime::idOf(closure))) relay->deliver(NatsClientEvent::closed);
}

void onDisconnected(natsConnection*, void* closure) {
    if (const auto relay = relays().find(NatsRuntime::idOf(closure))) relay->deliver(NatsClientEvent::disconnected);
}

void onError(natsConnection* connection, natsSubscription*, natsStatus status, void* closure) {
    const auto relay = relays().find(NatsRuntime::idOf(closure));
    if (!relay) return;
    std::string text = natsStatus_GetText(status);
    const char* detail = nullptr;
    if (natsConnection_GetLastError(connection, &detail) == status && detail != nullptr && *detail != '\0' && text != detail)
        text += ": " + std::string(detail);
    relay->deliver(std::move(text));
}

// Options own their C object and free it however the connect ends.
struct OptionsHandle {
    natsOptions* options = nullptr;
    ~OptionsHandle() { natsOptions_Destroy(options); }
};

void check(natsStatus status) {
    if (status != NATS_OK) throw NatsError::fromStatus(status);
}

struct MessageHandle {
    natsMsg* message = nullptr;
    ~MessageHandle() { natsMsg_Destroy(message); }
};

MessageHandle makeMessage(const std::string& subject, const std::string& payload, const std::optional<NatsHeaders>& headers) {
    MessageHandle handle;
    check(natsMsg_Create(&handle.message, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size())));
    if (headers)
        for (const auto& [name, value] : *headers) check(natsMsgHeader_Set(handle.message, name.c_str(), value.c_str()));
    return handle;
}

}  // namespace

std::string urlScheme(const std::string& url) {
    const auto separator = url.find("://");
    if (separator == std::string::npos) return {};
    std::string scheme = url.substr(0, separator);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

std::string_view eventName(NatsClientEvent event) {
    return event == NatsClientEvent::closed ? "closed" : "disconnected";
}

BusMessage toBusMessage(natsMsg* message) {
    BusMessage result;
    result.subject = natsMsg_GetSubject(message);
    if (const char* reply = natsMsg_GetReply(message)) result.replySubject = reply;
    if (const char* data = natsMsg_GetData(message)) result.payload.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(message)));
    const char** keys = nullptr;
    int keyCount = 0;
    if (natsMsgHeader_Keys(message, &keys, &keyCount) != NATS_OK) return result;
    BusHeaderMap headers;
    for (int k = 0; k < keyCount; ++k) {
        const char** values = nullptr;
        int valueCount = 0;
        auto& list = headers[keys[k]];
        if (natsMsgHeader_Values(message, keys[k], &values, &valueCount) != NATS_OK) continue;
        for (int v = 0; v < valueCount; ++v) list.emplace_back(values[v]);
        std::free(static_cast<void*>(values));
    }
    std::free(static_cast<void*>(keys));
    result.natsHeaders = std::move(headers);
    return result;
}

boost::asio::awaitable<std::shared_ptr<NatsClient>> NatsClient::connect(NatsClientOptions options) {
    const std::string scheme = urlScheme(options.url);
    // libnats 3.4 speaks only TCP; a WebSocket URL cannot be served.
    if (scheme == "wss" || scheme == "ws")
        throw NatsError(NATS_ERR, "websocket transport is not supported by this client: " + options.url);
    // Open the library here rather than on a pool thread, whose per-thread state would outlive it.
    if (const natsStatus opened = nats_Open(-1); opened != NATS_OK) throw NatsError(opened, natsStatus_GetText(opened));
    const std::uintptr_t relayId = relays().add(std::make_shared<ConnectionRelay>());
    try {
        // Named, not a temporary: g++ 12 destroys lambda temporaries of a co_await expression twice.
        auto connectBlocking = [options, relayId]() {
            OptionsHandle handle;
            check(natsOptions_Create(&handle.options));
            natsOptions* o = handle.options;
            check(natsOptions_SetURL(o, options.url.c_str()));
            if (!options.token.empty()) check(natsOptions_SetToken(o, options.token.c_str()));
            check(natsOptions_SetUserInfo(o, options.user.c_str(), options.password.c_str()));
            check(natsOptions_SetPingInterval(o, options.pingInterval.count()));
            check(natsOptions_SetAllowReconnect(o, false));
            check(natsOptions_SetMaxReconnect(o, 0));
            check(natsOptions_SetCustomInboxPrefix(o, options.inboxPrefix.c_str()));
            // libnats 3.4 has no TLS-first handshake; "tls" URLs use standard TLS.
            if (options.tls) check(natsOptions_SetSecure(o, true));
            check(natsOptions_SetClosedCB(o, onClosed, NatsRuntime::closureFor(relayId)));
            check(natsOptions_SetDisconnectedCB(o, onDisconnected, NatsRuntime::closureFor(relayId)));
            check(natsOptions_SetErrorHandler(o, onError, NatsRuntime::closureFor(relayId)));
            natsConnection* made = nullptr;
            check(natsConnection_Connect(&made, o));
            return made;
        };
        natsConnection* connection = co_await NatsRuntime::runBlocking(std::move(connectBlocking));
        co_return std::shared_ptr<NatsClient>(new NatsClient(connection, relayId));
    } catch (...) {
        relays().remove(relayId);
        throw;
    }
}

NatsClient::~NatsClient() {
    relays().remove(relayId_);
    natsConnection_Destroy(connection_);
}

void NatsClient::setEventHandlers(DropHandler onDrop, ErrorHandler onError) {
    const auto relay = relays().find(relayId_);
    if (!relay) return;
    std::vector<ConnectionRelay::Event> pending;
    {
        std::lock_guard lock(relay->mutex);
        relay->onDrop = onDrop;
        relay->onError = onError;
        relay->attached = true;
        pending.swap(relay->pending);
    }
    for (const auto& event : pending) ConnectionRelay::hand(onDrop, onError, event);
}

void NatsClient::closeNow() {
    if (!closed_.exchange(true)) natsConnection_Close(connection_);
}

boost::asio::awaitable<void> NatsClient::close() {
    auto closeBlocking = [self = shared_from_this()]() {
        self->closeNow();
        return 0;
    };
    co_await NatsRuntime::runBlocking(std::move(closeBlocking));
}

void NatsClient::closeDetached() {
    boost::asio::post(NatsRuntime::blockingPool(), [self = shared_from_this()]() mutable {
        self->closeNow();
        self.reset();
        NatsRuntime::releaseThreadMemory();
    });
}

boost::asio::awaitable<void> NatsClient::flush() {
    auto flushBlocking = [self = shared_from_this()]() { return natsConnection_Flush(self->connection_); };
    const natsStatus status = co_await NatsRuntime::runBlocking(std::move(flushBlocking));
    if (status != NATS_OK) throw NatsError(status, natsStatus_GetText(status));
}

void NatsClient::ping(std::function<void(bool alive)> done) {
    boost::asio::post(NatsRuntime::blockingPool(), [self = shared_from_this(), done = std::move(done)]() mutable {
        std::int64_t roundTrip = 0;
        const bool alive = natsConnection_GetRTT(self->connection_, &roundTrip) == NATS_OK;
        self.reset();
        NatsRuntime::releaseThreadMemory();
        done(alive);
    });
}

void NatsClient::publish(const std::string& subject, const std::string& payload, const std::optional<NatsHeaders>& headers) {
    const MessageHandle message = makeMessage(subject, payload, headers);
    check(natsConnection_PublishMsg(connection_, message.message));
}

boost::asio::awaitable<BusMessage> NatsClient::request(std::string subject, std::string payload,
                                                       std::optional<NatsHeaders> headers, std::chrono::milliseconds timeout) {
    auto requestBlocking = [self = shared_from_this(), subject = std::move(subject), payload = std::move(payload),
                            headers = std::move(headers), timeout]() {
        const MessageHandle message = makeMessage(subject, payload, headers);
        MessageHandle reply;
        check(natsConnection_RequestMsg(&reply.message, self->connection_, message.message,
                                        std::max<std::int64_t>(1, timeout.count())));
        return toBusMessage(reply.message);
    };
    co_return co_await NatsRuntime::runBlocking(std::move(requestBlocking));
}

std::shared_ptr<NatsSubscription> NatsClient::subscribe(const boost::asio::any_io_executor& executor,
                                                        const std::string& subject, const std::optional<std::string>& queue) {
    return NatsSubscription::create(connection_, executor, subject, queue);
}

}  // namespace tamzil::bus
