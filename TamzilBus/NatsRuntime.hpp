#pragma once

#include "Platform/SystemFacts/LoopEndWatch.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nats/nats.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

// What the libnats wrapper shares: the pool on which blocking client calls run,
// and the tables through which libnats callbacks find their receivers.
namespace tamzil::bus::NatsRuntime {

boost::asio::thread_pool& blockingPool();
// libnats frees its TLS state itself when it closes; OpenSSL's own clean-up at exit would then
// free it a second time and crash the ending process. A program calls this first thing in
// main(), before anything else starts OpenSSL.
void keepTlsStateAtExit();
// libnats keeps per-thread memory in threads it did not create; the pool hands it back after every call.
void releaseThreadMemory();
// Frees a libnats message. libnats hands every freed message to its collector thread and wakes
// that thread when it sleeps (futex calls and context switches: with three messages per request,
// about a sixth of a small request's CPU), so small messages wait and go back together: at most
// heldMessageBatch of them and heldPayloadBytes of payload wait. A larger message goes at once,
// while its pages are warm.
void releaseMessage(natsMsg* message);
constexpr std::size_t heldMessagePayloadLimit = 16 * 1024;
constexpr std::size_t heldMessageBatch = 32;
constexpr std::size_t heldPayloadBytes = 64 * 1024;
// Frees the messages still waiting; before libnats closes.
void releaseWaitingMessages();
// (extern "C" tamzil_nats_runtime_finish_work: at the very end of a process, waits until the
// pool has run everything posted to it, then frees the waiting messages; the pool takes no work afterwards.)

// The caller's side of a blocking call: its handler and a work guard of its loop,
// handed back on the loop once the call ends, or let go of when the loop shuts down
// first (the pool's thread then touches nothing of it).
template <class Handler, class Result>
class BlockingCompletion : public platform::LoopEndListener {
public:
    using Work = boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>;

    BlockingCompletion(Handler handler, Work work) : handler_(std::move(handler)), work_(std::move(work)) {}

    static std::shared_ptr<BlockingCompletion> make(Handler handler) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        const boost::asio::any_io_executor loop = work.get_executor();
        auto completion = std::make_shared<BlockingCompletion>(std::move(handler), std::move(work));
        platform::LoopEndWatch::of(loop).add(completion);
        return completion;
    }

    void complete(std::exception_ptr error, Result result) {
        // Held while posting, so the loop cannot shut down half-way through it.
        std::lock_guard lock(mutex_);
        if (!handler_) return;
        boost::asio::post(work_->get_executor(), [handler = std::move(*handler_), error, result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
        });
        handler_.reset();
        work_.reset();
    }

    void loopEnded() override {
        std::lock_guard lock(mutex_);
        handler_.reset();
        work_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<Handler> handler_;
    std::optional<Work> work_;
};

// Runs a blocking call on the pool and resumes the caller on its own executor.
template <class Function>
auto runBlocking(Function function) -> boost::asio::awaitable<std::invoke_result_t<Function&>> {
    using Result = std::invoke_result_t<Function&>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
        [function = std::move(function)](auto handler) mutable {
            auto completion = BlockingCompletion<decltype(handler), Result>::make(std::move(handler));
            boost::asio::post(blockingPool(), [function = std::move(function), completion = std::move(completion)]() mutable {
                std::exception_ptr error;
                Result result{};
                try {
                    // Whatever the call holds goes before the thread's memory is handed back.
                    auto call = std::move(function);
                    result = call();
                } catch (...) {
                    error = std::current_exception();
                }
                releaseThreadMemory();
                completion->complete(error, std::move(result));
            });
        },
        boost::asio::use_awaitable);
}

// Callbacks carry a number, not a pointer: a callback that comes after its
// receiver is gone finds nothing instead of freed memory.
template <class T>
class Registry {
public:
    std::uintptr_t add(std::shared_ptr<T> receiver) {
        std::lock_guard lock(mutex_);
        const std::uintptr_t id = next_++;
        receivers_.emplace(id, std::move(receiver));
        return id;
    }
    std::shared_ptr<T> find(std::uintptr_t id) {
        std::lock_guard lock(mutex_);
        const auto found = receivers_.find(id);
        return found == receivers_.end() ? nullptr : found->second;
    }
    void remove(std::uintptr_t id) {
        std::shared_ptr<T> removed;
        std::lock_guard lock(mutex_);
        const auto found = receivers_.find(id);
        if (found == receivers_.end()) return;
        removed = std::move(found->second);
        receivers_.erase(found);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<T>> receivers_;
    std::uintptr_t next_ = 1;
};

inline void* closureFor(std::uintptr_t id) { return reinterpret_cast<void*>(id); }
inline std::uintptr_t idOf(void* closure) { return reinterpret_cast<std::uintptr_t>(closure); }

}  // namespace tamzil::bus::NatsRuntime
