// Blocking work run on a pool for a coroutine of a loop, handed back to that loop only while it stands.
#pragma once

#include "Tamzil_Host/Processes/WorkStartBy.hpp"
#include "Platform/SystemFacts/LoopEndWatch.hpp"
#include "TamzilBus/LoopHandBack.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tamzil::host {

template <class Handler, class Result>
using PoolWorkHandBack = bus::LoopHandBack<Handler, Result>;

namespace pool_work_detail {

// What a caller gets for work its pool dropped unrun (a pool that ended first).
inline std::exception_ptr droppedWork() {
    return std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::operation_aborted, "the pool ended before the work"));
}

// The pool side's hold on a hand-back: work the pool drops unrun still answers its caller, on the
// caller's loop while it stands, instead of leaving it waiting.
template <class HandBack, class Result>
class PoolSideHold {
public:
    explicit PoolSideHold(std::shared_ptr<HandBack> handBack) : handBack_(std::move(handBack)) {}
    PoolSideHold(PoolSideHold&&) noexcept = default;
    PoolSideHold& operator=(PoolSideHold&&) = delete;
    ~PoolSideHold() {
        if (handBack_) handBack_->complete(droppedWork(), Result{});
    }

    void complete(std::exception_ptr failure, Result result) {
        std::exchange(handBack_, nullptr)->complete(std::move(failure), std::move(result));
    }

private:
    std::shared_ptr<HandBack> handBack_;
};

template <class Handler, class Result>
PoolSideHold<PoolWorkHandBack<Handler, Result>, Result> holdHandBack(Handler handler) {
    using HandBack = PoolWorkHandBack<Handler, Result>;
    auto handBack = std::make_shared<HandBack>(std::move(handler));
    platform::LoopEndWatch::of(handBack->loopExecutor()).add(handBack);
    return PoolSideHold<HandBack, Result>(std::move(handBack));
}

}  // namespace pool_work_detail

// Runs work() on the pool and resumes the caller on its own executor with the result (or
// the exception work threw). Work whose thread is free only after startBy is not run: the
// caller gets the budget's refusal instead.
template <class Work, class Result = std::invoke_result_t<Work&>>
boost::asio::awaitable<Result> awaitPoolWork(boost::asio::any_io_executor pool, Work work, WorkStartBy startBy = std::nullopt) {
    static_assert(std::is_default_constructible_v<Result>, "a failed work still completes with a Result");
    auto initiation = [pool, startBy](auto handler, Work owned) {
        auto hold = pool_work_detail::holdHandBack<decltype(handler), Result>(std::move(handler));
        boost::asio::post(pool, [hold = std::move(hold), startBy,
                                 owned = std::optional<Work>(std::move(owned))]() mutable {
            std::exception_ptr failure;
            Result result{};
            try {
                refuseWhenLate(startBy);
                result = (*owned)();
            } catch (...) {
                failure = std::current_exception();
            }
            // The work and what it captured go here, on the pool's thread, before its caller is
            // answered: a caller that then ends its loop finds nothing of its own still held.
            owned.reset();
            hold.complete(std::move(failure), std::move(result));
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

// The caller's cancellation, passed on to the work on its strand of the pool. Only the pool's side
// holds the strand for good: it lets go of it as the work ends or is dropped, on that side, so a
// caller's frame or cancellation slot that outlives the pool (a loop ended after it) holds nothing
// of the pool's services.
class CancellationRelay : public std::enable_shared_from_this<CancellationRelay> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    explicit CancellationRelay(Strand strand) : strand_(std::move(strand)) {}

    boost::asio::cancellation_slot slot() { return signal_.slot(); }

    // On the caller's thread, once: spawns the work on the strand. Not under the lock: a pool
    // that drops the work at once ends it within the call.
    template <class Result, class Done>
    void start(boost::asio::awaitable<Result> work, Done done) {
        const Strand strand = *strand_;
        boost::asio::co_spawn(strand, std::move(work), std::move(done));
    }

    // On the caller's thread: reaches the work only while it is on the strand.
    void pass(boost::asio::cancellation_type type) {
        std::lock_guard lock(mutex_);
        if (!strand_) return;
        boost::asio::post(*strand_, [self = shared_from_this(), type] { self->emit(type); });
    }

    // On the pool's side, as the work ends or is dropped.
    void workEnded() {
        std::optional<Strand> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(strand_);
    }

private:
    void emit(boost::asio::cancellation_type type) {
        {
            std::lock_guard lock(mutex_);
            if (!strand_) return;
        }
        signal_.emit(type);
    }

    std::mutex mutex_;
    std::optional<Strand> strand_;
    boost::asio::cancellation_signal signal_;
};

// Carried by the work's end on the pool's side: run or dropped, the relay lets go of the strand there.
class RelayRelease {
public:
    explicit RelayRelease(std::shared_ptr<CancellationRelay> relay) : relay_(std::move(relay)) {}
    RelayRelease(RelayRelease&&) noexcept = default;
    RelayRelease& operator=(RelayRelease&&) = delete;
    ~RelayRelease() {
        if (relay_) relay_->workEnded();
    }

private:
    std::shared_ptr<CancellationRelay> relay_;
};

// The work's end on the pool's side: hands the result back and, run or dropped, lets the relay go
// of the strand there. It names its cancellation slot itself rather than through a binder: a
// handler without an executor of its own makes the spawn keep no executor (the strand) in the
// relay's signal either.
template <class Hold, class Result>
class WorkEnd {
public:
    using cancellation_slot_type = boost::asio::cancellation_slot;

    WorkEnd(Hold hold, std::shared_ptr<CancellationRelay> relay)
        : slot_(relay->slot()), hold_(std::move(hold)), release_(std::move(relay)) {}

    cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

    void operator()(std::exception_ptr failure, Result result) { hold_.complete(failure, std::move(result)); }

private:
    cancellation_slot_type slot_;
    Hold hold_;
    RelayRelease release_;
};

}  // namespace pool_work_detail

// A coroutine run on a strand of the pool (for work that awaits there, a child's run say), its
// result handed back as above. The caller's cancellation reaches the work on that strand.
template <class Result>
boost::asio::awaitable<Result> awaitPoolWork(boost::asio::any_io_executor pool, boost::asio::awaitable<Result> work) {
    namespace asio = boost::asio;
    using pool_work_detail::CancellationRelay;
    static_assert(std::is_default_constructible_v<Result>, "a failed work still completes with a Result");
    auto relay = std::make_shared<CancellationRelay>(asio::make_strand(pool));
    auto callerSlot = (co_await asio::this_coro::cancellation_state).slot();
    if (callerSlot.is_connected())
        callerSlot.assign([relay](asio::cancellation_type type) { relay->pass(type); });
    auto initiation = [relay](auto handler, asio::awaitable<Result> owned) {
        auto hold = pool_work_detail::holdHandBack<decltype(handler), Result>(std::move(handler));
        using WorkEnd = pool_work_detail::WorkEnd<decltype(hold), Result>;
        relay->start(std::move(owned), WorkEnd(std::move(hold), relay));
    };
    Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
        std::move(initiation), asio::use_awaitable, std::move(work));
    if (callerSlot.is_connected()) callerSlot.clear();
    co_return result;
}

template <class Result>
boost::asio::awaitable<Result> awaitPoolWork(boost::asio::thread_pool& pool, boost::asio::awaitable<Result> work) {
    return awaitPoolWork(boost::asio::any_io_executor(pool.get_executor()), std::move(work));
}

}  // namespace tamzil::host
