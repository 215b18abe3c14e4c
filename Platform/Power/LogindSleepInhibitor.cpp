// A block lock of systemd-logind on lid-switch handling and sleep, for the power helper.
#include "Platform/Power/LogindSleepInhibitor.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tamzil::platform {

LogindSleepInhibitor::LogindSleepInhibitor(std::optional<std::string> busAddress) : busAddress_(std::move(busAddress)) {}

LogindSleepInhibitor::~LogindSleepInhibitor() { release(); }

void LogindSleepInhibitor::hold() {
    int code = 0;
    if (!bus_ && !(bus_ = openSdBus(busAddress_, code))) throw Unreachable(std::strerror(-code));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    code = sd_bus_call_method(bus_.get(), logindService, logindPath, logindManager, "Inhibit", &error, &reply, "ssss",
                              what, who, why, "block");
    int fd = -1;
    if (code >= 0) code = sd_bus_message_read(reply, "h", &fd);
    // The message owns the descriptor it carries: keep a copy of our own.
    if (code >= 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) code = -errno;
    std::string text;
    if (code < 0) text = sd_bus_error_is_set(&error) && error.message ? error.message : std::strerror(-code);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (code < 0) {
        bus_.reset();  // a broken connection is opened anew next time
        throw Refused(-code, text);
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
