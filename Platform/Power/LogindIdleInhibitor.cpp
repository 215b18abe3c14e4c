#include "Platform/Power/LogindIdleInhibitor.hpp"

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
    const std::string why(name);
    std::string ignored;
    const int fd = takeInhibitorLock(bus_.get(), "idle", who, why.c_str(), "block", ignored);
    if (fd < 0) {
        bus_.reset();  // a broken connection is opened anew next time
        return {fd, 0};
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
