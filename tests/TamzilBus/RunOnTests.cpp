// runOn: a hop to another executor gives back its result, its failure, and takes the caller's
// cancellation with it, also when the cancellation lands while the result is on its way back.
#include "TamzilBus/RunOn.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>

namespace tamzil::bus {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

asio::awaitable<int> runOnAnswer() { co_return 42; }
asio::awaitable<void> runOnFailure() {
    throw std::runtime_error("work failed");
    co_return;
}

TEST(RunOn, GivesBackTheResultOrTheFailureOfTheWork) {
    tamzil::testing::IoThread io;
    const Strand other = asio::make_strand(io.executor());
    EXPECT_EQ(io.run(runOn(other, runOnAnswer())), 42);
    const auto failure = io.run([other]() -> asio::awaitable<std::string> {
        try {
            co_await runOn(other, [] { return runOnFailure(); });
        } catch (const std::runtime_error& error) {
            co_return error.what();
        }
        co_return "";
    }());
    EXPECT_EQ(failure, "work failed");
}

// The caller runs under a stop of its own; how the outcome reached the caller.
struct RunOnStopped {
    std::promise<std::optional<std::string>> result;

    auto completion() {
        return [this](std::exception_ptr error) {
            if (!error) return result.set_value(std::nullopt);
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& thrown) {
                result.set_value(thrown.what());
            }
        };
    }
    std::future<std::optional<std::string>> outcome = result.get_future();

    bool ended() { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    std::optional<std::string> wait() {
        EXPECT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return outcome.get();
    }
};

TEST(RunOn, AStopReachesWorkStillWaitingOnTheOtherExecutor) {
    tamzil::testing::IoThread io;
    const Strand caller = asio::make_strand(io.executor());
    const Strand other = asio::make_strand(io.executor());
    asio::steady_timer never(other, asio::steady_timer::time_point::max());
    asio::cancellation_signal stop;
    RunOnStopped stopped;
    std::promise<void> waiting;
    auto work = [&]() -> asio::awaitable<void> {
        waiting.set_value();
        co_await never.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(caller, [&]() -> asio::awaitable<void> { co_await runOn(other, work); },
                   asio::bind_cancellation_slot(stop.slot(), stopped.completion()));
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    asio::post(caller, [&] { stop.emit(asio::cancellation_type::terminal); });
    const auto outcome = stopped.wait();
    ASSERT_TRUE(outcome);
    EXPECT_NE(outcome->find("cancel"), std::string::npos) << *outcome;
}

// The caller runs on the loop itself, the work on a strand of it. The work queues the caller's stop
// on the loop as it answers, so the stop lands while the answer waits on the strand, and what the
// stop forwards to the strand runs after the answer has resumed the caller, and after the caller
// has made its next call. With co_spawn's own forwarding that forwarded stop goes through a pointer
// into the slot of the first call, which the caller freed as it resumed and the next call's
// forwarding has taken over: a stop nobody gave ends the next call.
TEST(RunOn, AStopLandingWhileTheAnswerIsOnItsWayReachesNoLaterCall) {
    tamzil::testing::IoThread io;
    const auto caller = io.executor();
    const Strand other = asio::make_strand(io.executor());
    asio::steady_timer never(other, asio::steady_timer::time_point::max());
    asio::cancellation_signal stop;
    RunOnStopped stopped;
    std::promise<void> nextCallWaiting;
    auto answer = [&]() -> asio::awaitable<int> {
        asio::post(caller, [&] { stop.emit(asio::cancellation_type::terminal); });
        co_return 42;
    };
    auto wait = [&]() -> asio::awaitable<void> {
        nextCallWaiting.set_value();
        co_await never.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await runOn(other, answer), 42);
            co_await asio::this_coro::reset_cancellation_state();
            co_await runOn(other, wait);
        },
        asio::bind_cancellation_slot(stop.slot(), stopped.completion()));
    ASSERT_EQ(nextCallWaiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Whatever the first stop forwarded to the other strand has run once this has.
    EXPECT_EQ(io.run(runOn(other, runOnAnswer())), 42);
    ASSERT_FALSE(stopped.ended()) << "the next call ended without a stop: " << stopped.wait().value_or("");
    asio::post(caller, [&] { stop.emit(asio::cancellation_type::terminal); });
    const auto outcome = stopped.wait();
    ASSERT_TRUE(outcome);
    EXPECT_NE(outcome->find("cancel"), std::string::npos) << *outcome;
}

}  // namespace
}  // namespace tamzil::bus
