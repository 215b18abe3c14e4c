#pragma once

#include "Platform/Power/SdBus.hpp"
#include "Platform/Power/SystemPowerNotifications.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace tamzil::platform {

// logind's PrepareForSleep signal: true before the system sleeps, false once
// it has resumed. The host takes no delay lock, so sleep never waits for it.
class LogindPowerNotifications final : public SystemPowerNotifications {
public:
    static constexpr const char* threadName = "systemWake";

    explicit LogindPowerNotifications(std::optional<std::string> busAddress = std::nullopt);
    ~LogindPowerNotifications() override;

    bool registerForPowerMessages(Delivery deliver) override;
    void allowPowerChange() override {}

private:
    static int onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error* error);
    void run();

    std::optional<std::string> busAddress_;
    SdBusPointer bus_;
    sd_bus_slot* slot_ = nullptr;
    Delivery deliver_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tamzil::platform
