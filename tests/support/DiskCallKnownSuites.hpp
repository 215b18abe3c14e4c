#pragma once

#include <set>
#include <string_view>

namespace tamzil::testing {

// The suites whose cases still make a disk call on a thread that calls share, each with the
// call that must move off its loop. Their findings are said on standard error and in
// TAMZIL_DISK_CALL_LOG but fail no case; every other suite fails on its first finding. A suite
// leaves this list as soon as its call has moved.
inline bool diskCallsStillKnownIn(std::string_view suite) {
    static const std::set<std::string_view> known = {
        // None: every suite runs with the check failing.
    };
    return known.count(suite) > 0;
}

}  // namespace tamzil::testing
