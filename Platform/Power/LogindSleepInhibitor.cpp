// A block lock of systemd-logind on lid-switch handling and sleep, for the power helper.
#include "Platform/Power/LogindSleepInhibitor.hpp"

#include <cstring>
#include <unistd.h>

namespace tamzil::platform {

LogindSleepInhibitor::LogindSleepInhibitor(std::optional<std::string> busAddress) : busAddress_(std::move(busAddress)) {}

LogindSleepInhibitor::~LogindSleepInhibitor() { release(); }

void LogindSleepInhibitor::hold() {
    int code = 0;
    if (!bus_ && !(bus_ = openSdBus(busAddress_, code))) throw Unreachable(std::strerror(-code));
    std::string text;
    const int fd = takeInhibitorLock(bus_.get(), what, who, why, "block", text);
    if (fd < 0) {
        bus_.reset();  // a broken connection is opened anew next time
        throw Refused(-fd, text);
    }
    release();
    descriptor_ = fd;
}

void LogindSleepInhibitor::release() {
    if (descriptor_ < 0) return;
    ::close(descriptor_);
    descriptor_ = -1;
}

}  // namespace tamzil::platform
