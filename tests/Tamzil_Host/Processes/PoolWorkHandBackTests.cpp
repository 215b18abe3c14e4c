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
