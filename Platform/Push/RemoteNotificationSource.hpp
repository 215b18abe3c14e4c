#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tamzil::platform {

// The system's remote-notification service, which hands out the token the
// maker's cloud uses to wake this machine.
class RemoteNotificationSource {
public:
    using TokenHandler = std::function<void(std::vector<std::uint8_t>)>;
    using FailureHandler = std::function<void(std::string)>;

    virtual ~RemoteNotificationSource() = default;
    virtual void registerForRemoteNotifications(TokenHandler onToken, FailureHandler onFailure) = 0;
};

// Linux has no remote-notification service: registration always fails, so the
// host is woken only through the bus.
class NoRemoteNotificationSource final : public RemoteNotificationSource {
public:
    static constexpr const char* unavailable = "no remote-notification service on this system";

    void registerForRemoteNotifications(TokenHandler, FailureHandler onFailure) override {
        if (onFailure) onFailure(unavailable);
    }
};

}  // namespace tamzil::platform
