// Blocking work run on a pool for a coroutine of a loop, handed back to that loop only while it stands.
#pragma once

#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "TamzilBus/LoopEndWatch.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tamzil::host {

// Holds the waiting coroutine while the pool works. A loop that begins to end first drops
// it on the loop's own thread, while the loop's services still exist; the pool's result
// then goes nowhere, instead of to a loop that is gone.
template <class Handler, class Result>
class PoolWorkHandBack final : public bus::LoopEndListener {
public:
    explicit PoolWorkHandBack(Handler handler) : handler_(std::move(handler)) {}

    boost::asio::any_io_executor loopExecutor() const { return boost::asio::get_associated_executor(*handler_); }

    // On the pool. The hand-off happens under the lock, so the loop cannot end midway.
    void complete(std::exception_ptr failure, Result result) {
        std::lock_guard lock(mutex_);
        if (!handler_) return;
        const auto executor = boost::asio::get_associated_executor(*handler_);
        boost::asio::post(executor, [handler = std::move(*handler_), failure, result = std::move(result)]() mutable {
            std::move(handler)(failure, std::move(result));
        });
        handler_.reset();
    }

    void loopEnded() override {
        std::optional<Handler> dropped;
        std::lock_guard lock(mutex_);
        if (!handler_) return;
        dropped.emplace(std::move(*handler_));
        handler_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<Handler> handler_;
};

// Runs work() on the pool and resumes the caller on its own executor with the result (or
// the exception work threw). Work whose thread is free only after startBy is not run: the
// caller gets the budget's refusal instead.
template <class Work, class Result = std::invoke_result_t<Work&>>
boost::asio::awaitable<Result> awaitPoolWork(boost::asio::thread_pool& pool, Work work, WorkStartBy startBy = std::nullopt) {
    static_assert(std::is_default_constructible_v<Result>, "a failed work still completes with a Result");
    auto initiation = [&pool, startBy](auto handler, Work owned) {
        using HandBack = PoolWorkHandBack<decltype(handler), Result>;
        auto handBack = std::make_shared<HandBack>(std::move(handler));
        bus::LoopEndWatch::of(handBack->loopExecutor()).add(handBack);
        boost::asio::post(pool, [handBack, startBy, owned = std::move(owned)]() mutable {
            std::exception_ptr failure;
            Result result{};
            try {
                refuseWhenLate(startBy);
                result = owned();
            } catch (...) {
                failure = std::current_exception();
            }
            handBack->complete(failure, std::move(result));
        });
    };
    Result result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                         void(std::exception_ptr, Result)>(std::move(initiation),
                                                                                            boost::asio::use_awaitable,
                                                                                            std::move(work));
    co_return result;
}

}  // namespace tamzil::host
