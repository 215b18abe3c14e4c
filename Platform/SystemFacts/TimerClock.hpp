// The clock the host's timers run on: the steady clock, which a test can hold and step.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamzil::platform {

// Reads the steady clock. A test that would otherwise race a production timer (a
// back-off, a lease, a grace, a heartbeat) holds it instead (`TimerClock::Hold`): time
// then stands still until the test steps it, and every wait begun on a `Timer` is
// recorded with its name and length, so the test knows a wait began before it steps past.
struct TimerClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<TimerClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
    static bool held() noexcept;

    // A wait a `Timer` began while the clock was held.
    struct Wait {
        std::string name;
        duration length;
    };

    class Hold;

    // Called by `Timer` as a wait begins.
    static void noteWait(const char* name, time_point expiry);
};

// One test's hold on the clock; one at a time in a process. Time resumes at its end from
// where the test left it, so the clock never runs backwards.
class TimerClock::Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    void advance(duration step);
    std::vector<Wait> waits() const;
    // Blocks until `count` waits named `name` have begun; false when `bound` passed first.
    bool awaitWaits(std::string_view name, std::size_t count,
                    std::chrono::steady_clock::duration bound = std::chrono::seconds(30)) const;
    // Waits for the `count`-th wait named `name`, then steps the clock past its end.
    bool awaitAndExpire(std::string_view name, std::size_t count,
                        std::chrono::steady_clock::duration bound = std::chrono::seconds(30));
};

// While the clock is held, a loop sleeping on a timer wakes every few milliseconds to see
// whether a step has passed its deadline; otherwise it sleeps the whole wait.
struct TimerClockWaitTraits {
    static TimerClock::duration to_wait_duration(const TimerClock::duration& remaining);
    static TimerClock::duration to_wait_duration(const TimerClock::time_point& deadline);
};

// A steady timer on `TimerClock`, named so that a test holding the clock can tell its waits
// from others. The name must outlive the timer (a string literal).
class Timer : public boost::asio::basic_waitable_timer<TimerClock, TimerClockWaitTraits> {
public:
    using Base = boost::asio::basic_waitable_timer<TimerClock, TimerClockWaitTraits>;

    template <typename ExecutorOrContext>
    explicit Timer(ExecutorOrContext&& where, const char* name = "timer")
        : Base(std::forward<ExecutorOrContext>(where)), name_(name) {}
    template <typename ExecutorOrContext>
    Timer(ExecutorOrContext&& where, const char* name, duration after)
        : Base(std::forward<ExecutorOrContext>(where), after), name_(name) {}

    template <typename WaitToken = boost::asio::default_completion_token_t<executor_type>>
    auto async_wait(WaitToken&& token = boost::asio::default_completion_token_t<executor_type>()) {
        TimerClock::noteWait(name_, expiry());
        return Base::async_wait(std::forward<WaitToken>(token));
    }

    const char* name() const { return name_; }

private:
    const char* name_;
};

}  // namespace tamzil::platform
