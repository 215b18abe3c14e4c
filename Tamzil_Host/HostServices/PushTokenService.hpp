#pragma once

#include "Platform/SystemLog/SystemLog.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace tamzil::host {

// Keeps this machine's remote-notification token and hands it to the bus
// session's presence record.
class PushTokenService {
public:
    static constexpr const char* logSubsystem = "app.tamzil.Tamzil-Host";
    static constexpr const char* logCategory = "push-token";

    explicit PushTokenService(platform::SystemLog& systemLog);
    static PushTokenService& shared();

    // Where a token goes besides the cache: the bus session's presence record.
    void setHandoff(std::function<void(const std::string&)> handoff);
    void setToken(const std::string& token);
    std::optional<std::string> cachedToken() const;

    // Token bytes as lower-case hexadecimal, two digits a byte, no separators.
    static std::string tokenText(std::span<const std::uint8_t> bytes);

private:
    std::shared_ptr<platform::SystemLogHandle> log_;
    mutable std::mutex mutex_;
    std::optional<std::string> cachedToken_;
    std::function<void(const std::string&)> handoff_;
};

}  // namespace tamzil::host
