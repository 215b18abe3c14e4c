// Blocking work run on a pool for a coroutine of a loop, handed back to that loop only while it stands.
#pragma once

#include "Tamzil_Host/Processes/WorkStartBy.hpp"
#include "TamzilBus/LoopEndWatch.hpp"
#include "TamzilBus/LoopHandBack.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace tamzil::host {

template <class Handler, class Result>
using PoolWorkHandBack = bus::LoopHandBack<Handler, Result>;

// Runs work() on the pool and resumes the caller on its own executor with the result (or
// the exception work threw). Work whose thread is free only after startBy is not run: the
// caller gets the budget's refusal instead.
template <class Work, class Result = std::invoke_result_t<Work&>>
boost::asio::awaitable<Result> awaitPoolWork(boost::asio::any_io_executor pool, Work work, WorkStartBy startBy = std::nullopt) {
    static_assert(std::is_default_constructible_v<Result>, "a failed work still completes with a Result");
    auto initiation = [pool, startBy](auto handler, Work owned) {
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

template <class Work, class Result = std::invoke_result_t<Work&>>
boost::asio::awaitable<Result> awaitPoolWork(boost::asio::thread_pool& pool, Work work, WorkStartBy startBy = std::nullopt) {
    return awaitPoolWork(boost::asio::any_io_executor(pool.get_executor()), std::move(work), startBy);
}

namespace pool_work_detail {

// The caller's cancellation, held for as long as anything may still pass it on to the work.
struct CancellationRelay {
    boost::asio::cancellation_signal signal;
};

}  // namespace pool_work_detail

// A coroutine run on a strand of the pool (for work that awaits there, a child's run say), its
// result handed back as above. The caller's cancellation reaches the work on that strand.
template <class Result>
boost::asio::awaitable<Result> awaitPoolWork(boost::asio::any_io_executor pool, boost::asio::awaitable<Result> work) {
    namespace asio = boost::asio;
    static_assert(std::is_default_constructible_v<Result>, "a failed work still completes with a Result");
    const auto strand = asio::make_strand(pool);
    auto relay = std::make_shared<pool_work_detail::CancellationRelay>();
    auto callerSlot = (co_await asio::this_coro::cancellation_state).slot();
    if (callerSlot.is_connected())
        callerSlot.assign([relay, strand](asio::cancellation_type type) {
            asio::dispatch(strand, [relay, type] { relay->signal.emit(type); });
        });
    auto initiation = [strand, relay](auto handler, asio::awaitable<Result> owned) {
        using HandBack = PoolWorkHandBack<decltype(handler), Result>;
        auto handBack = std::make_shared<HandBack>(std::move(handler));
        bus::LoopEndWatch::of(handBack->loopExecutor()).add(handBack);
        auto done = [handBack, relay](std::exception_ptr failure, Result result) {
            handBack->complete(failure, std::move(result));
        };
        asio::co_spawn(strand, std::move(owned), asio::bind_cancellation_slot(relay->signal.slot(), std::move(done)));
    };
    Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
        std::move(initiation), asio::use_awaitable, std::move(work));
    co_return result;
}

template <class Result>
boost::asio::awaitable<Result> awaitPoolWork(boost::asio::thread_pool& pool, boost::asio::awaitable<Result> work) {
    return awaitPoolWork(boost::asio::any_io_executor(pool.get_executor()), std::move(work));
}

}  // namespace tamzil::host
