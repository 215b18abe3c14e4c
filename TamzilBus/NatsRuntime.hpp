#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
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
// (extern "C" tamzil_nats_runtime_finish_work: at the very end of a process, waits until the
// pool has run everything posted to it; the pool takes no work afterwards.)

// Runs a blocking call on the pool and resumes the caller on its own executor.
template <class Function>
auto runBlocking(Function function) -> boost::asio::awaitable<std::invoke_result_t<Function&>> {
    using Result = std::invoke_result_t<Function&>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
        [function = std::move(function)](auto handler) mutable {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            boost::asio::post(blockingPool(), [function = std::move(function), handler = std::move(handler),
                                               work = std::move(work)]() mutable {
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
                auto executor = work.get_executor();
                boost::asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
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
