// The machine's idle-time source.
#include "Platform/Idle/UserIdleTime.hpp"

namespace tamzil::platform {

// A headless host has no input devices or display of its own to watch.
const UserIdleTime& UserIdleTime::system() {
    static const NoUserIdleTime source;
    return source;
}

}  // namespace tamzil::platform
