// The preview back-off on the boot clock, the branch the host takes when no test holds the timer clock.
#include "Tamzil_Host/Preview/PreviewBackoffTimer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace tamzil::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> previewWaitInto(PreviewBackoffTimer& timer, std::chrono::milliseconds length,
                                      std::optional<boost::system::error_code>& ended) {
    ended = co_await timer.wait(length);
}

// The reactor never sleeps past a second of a boot-clock wait, so a deadline that passed while
// the machine slept is seen within a second of the resume; one that has passed ends the wait.
TEST(PreviewBackoffTimerTest, BootClockWaitsWakeAtLeastOnceASecond) {
    EXPECT_EQ(PreviewBootWaitTraits::to_wait_duration(platform::BootClock::duration(5s)), 1s);
    EXPECT_EQ(PreviewBootWaitTraits::to_wait_duration(platform::BootClock::duration(300ms)), 300ms);
    EXPECT_EQ(PreviewBootWaitTraits::to_wait_duration(platform::BootClock::now() + 1h), 1s);
    EXPECT_LE(PreviewBootWaitTraits::to_wait_duration(platform::BootClock::now() - 5s),
              platform::BootClock::duration::zero());
}

// By order: a wait of an hour has begun when it is cancelled and ends aborted; a wait of
// nothing ends at once without an error. Neither is a held wait.
TEST(PreviewBackoffTimerTest, TheBootClockBranchEndsByItsDeadlineOrByCancel) {
    ASSERT_FALSE(platform::TimerClock::held());
    asio::io_context io;
    PreviewBackoffTimer timer(io.get_executor());

    std::optional<boost::system::error_code> cancelled;
    asio::co_spawn(io, previewWaitInto(timer, std::chrono::milliseconds(std::chrono::hours(1)), cancelled),
                   asio::detached);
    io.poll();
    EXPECT_FALSE(cancelled) << "an hour's wait ended by itself";
    timer.cancel();
    io.run_for(30s);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, asio::error::operation_aborted);

    io.restart();
    std::optional<boost::system::error_code> elapsed;
    asio::co_spawn(io, previewWaitInto(timer, 0ms, elapsed), asio::detached);
    io.run_for(30s);
    ASSERT_TRUE(elapsed);
    EXPECT_FALSE(*elapsed) << elapsed->message();
}

}  // namespace
}  // namespace tamzil::host
