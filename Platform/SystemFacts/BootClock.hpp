// The time since boot, counting the time the machine spent suspended (CLOCK_BOOTTIME).
#pragma once

#include <chrono>
#include <ctime>

namespace tamzil::platform {

// A steady clock that, unlike std::chrono::steady_clock (CLOCK_MONOTONIC), goes on
// while the machine sleeps: an interval of a day measured on it is a day of the
// user's time, however long the lid was closed.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec reading{};
        ::clock_gettime(CLOCK_BOOTTIME, &reading);
        return time_point(std::chrono::seconds(reading.tv_sec) + std::chrono::nanoseconds(reading.tv_nsec));
    }
};

}  // namespace tamzil::platform
