// The wait between gateway attempts: on the boot clock, so that it also counts time the machine slept.
#pragma once

#include "Platform/SystemFacts/BootClock.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace tamzil::host {

// The reactor sleeps on the monotonic clock; waking at least once a second lets a
// wait whose boot-clock deadline passed during a suspend end soon after the resume.
struct PreviewBootWaitTraits {
    static platform::BootClock::duration to_wait_duration(const platform::BootClock::duration& duration) {
        return std::min<platform::BootClock::duration>(duration, std::chrono::seconds(1));
    }
    static platform::BootClock::duration to_wait_duration(const platform::BootClock::time_point& deadline) {
        return to_wait_duration(deadline - platform::BootClock::now());
    }
};

// One back-off wait at a time. It runs on the boot clock, unless a test holds the timer clock
// as the wait begins: then it is a `platform::Timer` named "preview back-off", which the test
// sees begin and steps past (a suspend cannot happen inside a test, so nothing is lost).
class PreviewBackoffTimer {
    // Not bound to the caller's cancellation: cancel() is the one way to end the wait early.
    static auto endedInto(boost::system::error_code& ended) {
        return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                   boost::asio::redirect_error(boost::asio::use_awaitable, ended));
    }

public:
    static constexpr const char* waitName = "preview back-off";

    template <typename Executor>
    explicit PreviewBackoffTimer(const Executor& executor) : boot_(executor), held_(executor, waitName) {}

    // Waits the length; the error is operation_aborted when cancel() ended the wait.
    boost::asio::awaitable<boost::system::error_code> wait(std::chrono::milliseconds length) {
        boost::system::error_code ended;
        if (platform::TimerClock::held()) {
            held_.expires_after(length);
            co_await held_.async_wait(endedInto(ended));
        } else {
            boot_.expires_after(length);
            co_await boot_.async_wait(endedInto(ended));
        }
        co_return ended;
    }

    void cancel() {
        boot_.cancel();
        held_.cancel();
    }

private:
    boost::asio::basic_waitable_timer<platform::BootClock, PreviewBootWaitTraits> boot_;
    platform::Timer held_;
};

}  // namespace tamzil::host
