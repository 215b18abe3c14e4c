#include "Tamzil_Host/HostServices/PushTokenService.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/SystemLog/JournaldSystemLog.hpp"

namespace tamzil::host {

PushTokenService::PushTokenService(platform::SystemLog& systemLog) : log_(systemLog.makeHandle(logSubsystem, logCategory)) {}

PushTokenService& PushTokenService::shared() {
    static platform::JournaldSystemLog journal;
    static PushTokenService service(journal);
    return service;
}

void PushTokenService::setHandoff(std::function<void(const std::string&)> handoff) {
    std::lock_guard lock(mutex_);
    handoff_ = std::move(handoff);
}

void PushTokenService::setToken(const std::string& token) {
    std::function<void(const std::string&)> handoff;
    {
        std::lock_guard lock(mutex_);
        cachedToken_ = token;
        handoff = handoff_;
    }
    if (handoff) handoff(token);
    if (log_->isEnabled(platform::SystemLogType::info)) log_->write(platform::SystemLogType::info, "Push token handed to heartbeat");
}

std::optional<std::string> PushTokenService::cachedToken() const {
    std::lock_guard lock(mutex_);
    return cachedToken_;
}

std::string PushTokenService::tokenText(std::span<const std::uint8_t> bytes) {
    return platform::hexLower(bytes.data(), bytes.size());
}

}  // namespace tamzil::host
