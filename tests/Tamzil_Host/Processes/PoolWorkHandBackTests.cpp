// Work on a pool for a coroutine of a loop: the result comes back to the loop, and a loop
// that ends first is never touched by the pool afterwards.
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"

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
