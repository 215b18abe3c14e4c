// Tests of the timer clock a test holds and steps instead of racing a production timer.
#include "Platform/SystemFacts/TimerClock.hpp"

#include "tests/support/Eventually.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using tamzil::platform::Timer;
using tamzil::platform::TimerClock;
using namespace std::chrono_literals;

TEST(TimerClock, AHeldClockStandsStillFiresOnlyWhenSteppedAndResumesWithoutGoingBack) {
    tamzil::testing::IoThread io;
    TimerClock::time_point released;
    std::promise<void> fired;
    Timer timer(io.context(), "test wait");
    {
        TimerClock::Hold hold;
        const auto start = TimerClock::now();
        timer.expires_after(10s);
        timer.async_wait([&](boost::system::error_code) { fired.set_value(); });
        ASSERT_TRUE(hold.awaitWaits("test wait", 1));
        ASSERT_EQ(hold.waits().size(), 1u);
        EXPECT_EQ(hold.waits().front().length, 10s);
        // Real time passing moves nothing while the clock is held: the steady clock moves on.
        const auto steadyAtStart = std::chrono::steady_clock::now();
        ASSERT_TRUE(tamzil::testing::eventually([&] { return std::chrono::steady_clock::now() - steadyAtStart >= 1ms; }));
        EXPECT_EQ(TimerClock::now(), start);
        auto done = fired.get_future();
        hold.advance(9s);
        EXPECT_EQ(TimerClock::now(), start + 9s);
        // A step short of the deadline fires nothing, though the loop looks every few ms.
        EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
        EXPECT_TRUE(hold.awaitAndExpire("test wait", 1));
        EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
        released = TimerClock::now();
    }
    EXPECT_FALSE(TimerClock::held());
    EXPECT_GE(TimerClock::now(), released);
}

TEST(TimerClock, UnheldItFollowsTheSteadyClockAndRecordsNothing) {
    tamzil::testing::IoThread io;
    const auto steadyBefore = std::chrono::steady_clock::now();
    const auto before = TimerClock::now();
    io.run([]() -> asio::awaitable<void> {
        Timer timer(co_await asio::this_coro::executor, "short", 20ms);
        co_await timer.async_wait(asio::use_awaitable);
    }());
    EXPECT_GE(TimerClock::now() - before, 20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - steadyBefore, 20ms);
    TimerClock::Hold hold;
    EXPECT_TRUE(hold.waits().empty());
    EXPECT_FALSE(hold.awaitWaits("short", 1, 0s));
}

}  // namespace
