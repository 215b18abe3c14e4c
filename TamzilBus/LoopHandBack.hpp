// A coroutine of a loop waiting for work done elsewhere, handed its result only while that loop stands.
#pragma once

#include "Platform/SystemFacts/LoopEndWatch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tamzil::bus {

// Holds the waiting coroutine while a pool or a lane works. A loop that begins to end first
// drops it on the loop's own thread, while the loop's services still exist; the work's result
// then goes nowhere, instead of to a loop that is gone.
template <class Handler, class Result>
class LoopHandBack final : public platform::LoopEndListener {
public:
    explicit LoopHandBack(Handler handler) : handler_(std::move(handler)) {}

    boost::asio::any_io_executor loopExecutor() const { return boost::asio::get_associated_executor(*handler_); }

    // On the working thread. The hand-off happens under the lock, so the loop cannot end midway;
    // the failure and the result go with it whole, so the working thread keeps no share of them.
    void complete(std::exception_ptr failure, Result result) {
        std::lock_guard lock(mutex_);
        if (!handler_) return;
        const auto executor = boost::asio::get_associated_executor(*handler_);
        boost::asio::post(executor, [handler = std::move(*handler_), failure = std::move(failure),
                                     result = std::move(result)]() mutable {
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

}  // namespace tamzil::bus
