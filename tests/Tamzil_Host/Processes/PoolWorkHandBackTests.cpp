// Work on a pool for a coroutine of a loop: the result comes back to the loop, and a loop
// that ends first is never touched by the pool afterwards.
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
using tamzil::host::awaitPoolWork;
using tamzil::platform::TimerClock;

struct PoolWorkOutcome {
    std::thread::id resumedOn;
    int value = 0;
    std::string failure;
};

asio::awaitable<void> awaitWorkOf(asio::thread_pool& pool, std::shared_future<void> released, bool fail,
                                  PoolWorkOutcome& outcome) {
    try {
        const int value = co_await awaitPoolWork(pool, [released, fail] {
            released.wait();
            if (fail) throw std::runtime_error("work failed");
            return 42;
        });
        outcome.value = value;
    } catch (const std::exception& error) {
        outcome.failure = error.what();
    }
    outcome.resumedOn = std::this_thread::get_id();
}

TEST(PoolWorkHandBack, TheResultOrTheFailureComesBackOnTheLoop) {
    asio::thread_pool pool(1);
    std::promise<void> release;
    release.set_value();
    const auto released = release.get_future().share();
    for (const bool fail : {false, true}) {
        asio::io_context loop;
        PoolWorkOutcome outcome;
        asio::co_spawn(loop, awaitWorkOf(pool, released, fail, outcome), asio::detached);
        loop.run();
        EXPECT_EQ(outcome.resumedOn, std::this_thread::get_id());
        EXPECT_EQ(outcome.value, fail ? 0 : 42);
        EXPECT_EQ(outcome.failure, fail ? "work failed" : "");
    }
}

// Both ways onto a pool, with its one thread held by the test: work whose thread frees only
// after its start-by moment is refused with the budget's text and never runs; work whose thread
// frees in time runs.
TEST(PoolWorkHandBack, WorkThatFindsAThreadOnlyAfterItsBoundIsRefusedAndNeverRuns) {
    enum class Way { runBlockingWork, awaitPoolWork };
    struct Case {
        const char* name;
        Way way;
        std::chrono::seconds heldFor;
        bool runs;
    };
    const Case cases[] = {
        {"blocking work past its bound", Way::runBlockingWork, std::chrono::seconds(6), false},
        {"blocking work in time", Way::runBlockingWork, std::chrono::seconds(1), true},
        {"pool work past its bound", Way::awaitPoolWork, std::chrono::seconds(6), false},
        {"pool work in time", Way::awaitPoolWork, std::chrono::seconds(1), true},
    };
    for (const auto& c : cases) {
        TimerClock::Hold clock;
        asio::thread_pool pool(1);
        std::promise<void> release;
        const auto released = release.get_future().share();
        asio::post(pool, [released] { released.wait(); });
        const auto startBy = TimerClock::now() + std::chrono::seconds(5);
        bool ran = false;
        std::string failure;
        auto work = [&ran] {
            ran = true;
            return 42;
        };
        auto attempt = [&]() -> asio::awaitable<void> {
            try {
                if (c.way == Way::runBlockingWork) {
                    const auto executor = pool.get_executor();
                    co_await tamzil::host::runBlockingWork(executor, work, startBy);
                } else {
                    co_await awaitPoolWork(pool, work, startBy);
                }
            } catch (const tamzil::bus::BusError& error) {
                failure = error.what();
            }
        };
        asio::io_context loop;
        asio::co_spawn(loop, attempt(), asio::detached);
        clock.advance(c.heldFor);
        release.set_value();
        loop.run();
        pool.join();
        const auto refusal = tamzil::bus::BusError::application(tamzil::bus::BusRpcBudget::refusalText,
                                                                tamzil::bus::BusErrorCode::unavailable);
        EXPECT_EQ(ran, c.runs) << c.name;
        EXPECT_EQ(failure, c.runs ? "" : refusal.what()) << c.name;
    }
}

// Under AddressSanitizer a hand-back to the destroyed loop fails the case.
TEST(PoolWorkHandBack, ALoopThatEndsFirstIsNeverTouchedByTheHandBack) {
    asio::thread_pool pool(1);
    std::promise<void> release;
    PoolWorkOutcome outcome;
    {
        asio::io_context loop;
        asio::co_spawn(loop, awaitWorkOf(pool, release.get_future().share(), false, outcome), asio::detached);
        loop.run_for(std::chrono::milliseconds(50));
    }
    release.set_value();
    pool.join();
    EXPECT_EQ(outcome.value, 0);
    EXPECT_EQ(outcome.resumedOn, std::thread::id());
}

}  // namespace

namespace {

asio::awaitable<int> releasedWork(std::shared_future<void> released) {
    released.wait();
    co_return 42;
}

asio::awaitable<void> awaitCoroutineWorkOf(asio::thread_pool& pool, asio::awaitable<int> work, PoolWorkOutcome& outcome) {
    try {
        outcome.value = co_await awaitPoolWork(asio::any_io_executor(pool.get_executor()), std::move(work));
    } catch (const std::exception& error) {
        outcome.failure = error.what();
    }
    outcome.resumedOn = std::this_thread::get_id();
}

}  // namespace

// A pool that ends before its caller's loop, its work's result queued on that loop (a fixture's
// pool ends first): the caller's frame, dropped as the loop ends, holds nothing of the pool.
// Under AddressSanitizer a strand of the destroyed pool left in the frame or in the caller's
// cancellation slot fails the case.
TEST(PoolWorkHandBack, ACallerThatOutlivesThePoolHoldsNothingOfIt) {
    for (const bool cancellable : {false, true}) {
        PoolWorkOutcome outcome;
        asio::cancellation_signal callerCancel;
        asio::io_context loop;
        {
            asio::thread_pool pool(1);
            std::promise<void> release;
            auto caller = awaitCoroutineWorkOf(pool, releasedWork(release.get_future().share()), outcome);
            if (cancellable)
                asio::co_spawn(loop, std::move(caller), asio::bind_cancellation_slot(callerCancel.slot(), asio::detached));
            else
                asio::co_spawn(loop, std::move(caller), asio::detached);
            loop.poll();  // until the caller waits for the work
            release.set_value();
            pool.join();
        }
        EXPECT_EQ(outcome.resumedOn, std::thread::id()) << cancellable;
    }
}

// Work the pool drops unrun (stopped with the work still queued behind a held thread) answers
// its caller on the caller's loop, both ways onto the pool.
TEST(PoolWorkHandBack, WorkThePoolDropsStillAnswersItsCallerOnTheLoop) {
    for (const bool coroutine : {false, true}) {
        asio::io_context loop;
        PoolWorkOutcome outcome;
        std::promise<void> release;
        const auto released = release.get_future().share();
        {
            asio::thread_pool pool(1);
            std::promise<void> holding;
            asio::post(pool, [&holding, released] {
                holding.set_value();
                released.wait();
            });
            holding.get_future().wait();
            std::promise<void> never;
            if (coroutine)
                asio::co_spawn(loop, awaitCoroutineWorkOf(pool, releasedWork(never.get_future().share()), outcome),
                               asio::detached);
            else
                asio::co_spawn(loop, awaitWorkOf(pool, never.get_future().share(), false, outcome), asio::detached);
            loop.poll();  // until the caller waits for the work
            pool.stop();
            release.set_value();
        }
        EXPECT_EQ(outcome.resumedOn, std::thread::id()) << coroutine;
        loop.restart();
        loop.run();
        EXPECT_EQ(outcome.resumedOn, std::this_thread::get_id()) << coroutine;
        EXPECT_NE(outcome.failure.find("the pool ended before the work"), std::string::npos) << coroutine;
    }
}

namespace {

// An object a pool work captured: as it is destroyed, on the pool's side, it asks the caller's loop,
// behind any answer already on its way there, whether the caller has been answered.
struct AnswerOrder {
    std::atomic<bool> answered{false};
    std::promise<bool> answeredWhenWorkWent;
};

class AsksTheLoopWhenGone {
public:
    AsksTheLoopWhenGone(asio::any_io_executor loop, std::shared_ptr<AnswerOrder> order)
        : loop_(std::move(loop)), order_(std::move(order)) {}
    AsksTheLoopWhenGone(const AsksTheLoopWhenGone&) = delete;
    AsksTheLoopWhenGone& operator=(const AsksTheLoopWhenGone&) = delete;
    ~AsksTheLoopWhenGone() {
        asio::post(loop_, [order = order_] { order->answeredWhenWorkWent.set_value(order->answered.load()); });
    }

private:
    asio::any_io_executor loop_;
    std::shared_ptr<AnswerOrder> order_;
};

asio::awaitable<int> coroutineHolding([[maybe_unused]] std::unique_ptr<AsksTheLoopWhenGone> captured) {
    co_return 42;
}

}  // namespace

// Each way onto the pool, the work and what it captured are let go on the pool's side before the
// caller is answered, so a caller that then ends its loop and its services (a strand a service
// holds, a frame) finds none of it destroyed later on the pool's thread.
TEST(PoolWorkHandBack, TheWorkIsLetGoBeforeItsCallerIsAnswered) {
    enum class Way { runBlockingWork, awaitPoolWork, coroutine };
    for (const Way way : {Way::runBlockingWork, Way::awaitPoolWork, Way::coroutine}) {
        asio::thread_pool pool(1);
        asio::io_context loop;
        const auto order = std::make_shared<AnswerOrder>();
        auto answeredFirst = order->answeredWhenWorkWent.get_future();
        auto captured = std::make_unique<AsksTheLoopWhenGone>(loop.get_executor(), order);
        int value = 0;
        auto caller = [&]() -> asio::awaitable<void> {
            const asio::any_io_executor executor = pool.get_executor();
            if (way == Way::coroutine) {
                auto pending = awaitPoolWork(executor, coroutineHolding(std::move(captured)));
                value = co_await std::move(pending);
            } else {
                auto work = [held = std::move(captured)] { return 42; };
                if (way == Way::runBlockingWork) {
                    auto pending = tamzil::host::runBlockingWork(executor, std::move(work));
                    value = co_await std::move(pending);
                } else {
                    auto pending = awaitPoolWork(executor, std::move(work));
                    value = co_await std::move(pending);
                }
            }
            order->answered = true;
        };
        asio::co_spawn(loop, caller(), asio::detached);
        loop.run();
        pool.join();
        loop.restart();
        loop.run();
        EXPECT_EQ(value, 42) << static_cast<int>(way);
        ASSERT_EQ(answeredFirst.wait_for(std::chrono::seconds(0)), std::future_status::ready) << static_cast<int>(way);
        EXPECT_FALSE(answeredFirst.get()) << static_cast<int>(way);
    }
}
