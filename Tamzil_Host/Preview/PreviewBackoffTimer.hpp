// A timer on the boot clock, so that a wait between gateway attempts also counts time the machine slept.
#pragma once

#include "Platform/SystemFacts/BootClock.hpp"

#include <boost/asio/basic_waitable_timer.hpp>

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

using PreviewBackoffTimer = boost::asio::basic_waitable_timer<platform::BootClock, PreviewBootWaitTraits>;

}  // namespace tamzil::host
