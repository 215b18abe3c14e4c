// Times as the host's files keep them: seconds since 2001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <optional>

namespace tamzil::platform {

class ReferenceDate {
public:
    // Unix time of the reference date.
    static constexpr double unixOffset = 978'307'200.0;
    // The widest span a system_clock time point holds (its nanoseconds fill 64
    // bits at about 292 years), kept a little inside.
    static constexpr double maxUnixSeconds = 9.2e9;

    // Unix seconds of a stored time, or nullopt for one that is not finite or
    // lies outside what a time point can hold (such a value read from a file
    // would make every later conversion undefined).
    static std::optional<double> unixSeconds(double stored);
    static std::optional<std::chrono::system_clock::time_point> timePoint(double stored);
    static double stored(std::chrono::system_clock::time_point time);
};

}  // namespace tamzil::platform
