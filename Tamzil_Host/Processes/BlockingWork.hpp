// Moves a blocking step (a walk, file reads, a database query) off the I/O threads and back, unless its caller gave up meanwhile.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcBudget.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace tamzil::host {

// The moment past which a request's caller may have stopped waiting (`BusRequestContext::startBy`);
// none for work that no caller's bound covers.
using WorkStartBy = std::optional<platform::TimerClock::time_point>;

// Throws the budget's refusal when the bound is over: work that reaches a pool thread after
// its caller may have given up is never begun.
inline void refuseWhenLate(const WorkStartBy& startBy) {
    if (startBy && platform::TimerClock::now() >= *startBy)
        throw bus::BusError::application(bus::BusRpcBudget::refusalText, bus::BusErrorCode::unavailable);
}

// On the thread that does the work: runs work() unless startBy has passed, keeping its result
// (true for work that returns nothing) or the exception it threw.
template <class Work, class Stored>
void captureWork(Work& work, const WorkStartBy& startBy, std::optional<Stored>& result, std::exception_ptr& failure) {
    try {
        refuseWhenLate(startBy);
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
            result.emplace(true);
        } else {
            result.emplace(work());
        }
    } catch (...) {
        failure = std::current_exception();
    }
}

// Runs work() on a thread of the pool whose executor is given and resumes the caller on its
// own executor with the result, or with the exception work() threw. Work whose thread is
// free only after startBy is not run: the caller gets the budget's refusal instead.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> runBlockingWork(boost::asio::any_io_executor pool, Work work,
                                                                     WorkStartBy startBy = std::nullopt) {
    using Result = std::invoke_result_t<Work&>;
    const auto home = co_await boost::asio::this_coro::executor;
    // bind_executor: a plain post(pool, use_awaitable) would resume right back on the caller's thread.
    co_await boost::asio::post(boost::asio::bind_executor(pool, boost::asio::use_awaitable));
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
    std::exception_ptr failure;
    captureWork(work, startBy, result, failure);
    co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

}  // namespace tamzil::host
