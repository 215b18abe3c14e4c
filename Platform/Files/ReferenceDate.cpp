// Times as the host's files keep them: seconds since 2001-01-01T00:00:00Z.
#include "Platform/Files/ReferenceDate.hpp"

#include <cmath>

namespace tamzil::platform {

std::optional<double> ReferenceDate::unixSeconds(double stored) {
    if (!std::isfinite(stored)) return std::nullopt;
    const double unix = stored + unixOffset;
    if (std::fabs(unix) > maxUnixSeconds) return std::nullopt;
    return unix;
}

std::optional<std::chrono::system_clock::time_point> ReferenceDate::timePoint(double stored) {
    const auto unix = unixSeconds(stored);
    if (!unix) return std::nullopt;
    const std::chrono::duration<double> sinceEpoch(*unix);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

double ReferenceDate::stored(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - unixOffset;
}

}  // namespace tamzil::platform
