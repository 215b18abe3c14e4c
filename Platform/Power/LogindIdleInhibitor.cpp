#include "Platform/Power/LogindIdleInhibitor.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tamzil::platform {

LogindIdleInhibitor::LogindIdleInhibitor(std::optional<std::string> busAddress) : busAddress_(std::move(busAddress)) {}

LogindIdleInhibitor::~LogindIdleInhibitor() {
    for (const auto& [id, fd] : descriptors_) ::close(fd);
}

IdleSleepInhibitor::Creation LogindIdleInhibitor::create(std::string_view name) {
    std::lock_guard lock(mutex_);
    int code = 0;
    if (!bus_ && !(bus_ = openSdBus(busAddress_, code))) return {code, 0};
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const std::string why(name);
    code = sd_bus_call_method(bus_.get(), logindService, logindPath, logindManager, "Inhibit", &error, &reply, "ssss",
                              "idle", who, why.c_str(), "block");
    int fd = -1;
    if (code >= 0) code = sd_bus_message_read(reply, "h", &fd);
    // The message owns the descriptor it carries: keep a copy of our own.
    if (code >= 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) code = -errno;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (code < 0) {
        bus_.reset();  // a broken connection is opened anew next time
        return {code, 0};
    }
    const std::uint32_t id = nextId_++;
    descriptors_[id] = fd;
    return {0, id};
}

void LogindIdleInhibitor::release(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    const auto found = descriptors_.find(id);
    if (found == descriptors_.end()) return;
    ::close(found->second);
    descriptors_.erase(found);
}

}  // namespace tamzil::platform
