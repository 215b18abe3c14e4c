#include "Tamzil_Host/HostServices/SystemWakeObserver.hpp"

#include "Platform/Power/LogindPowerNotifications.hpp"
#include "Platform/Power/SdBus.hpp"

namespace tamzil::host {

SystemWakeObserver::SystemWakeObserver(std::unique_ptr<platform::SystemPowerNotifications> notifications, RemoteLogger& logger)
    : notifications_(std::move(notifications)), logger_(logger) {}

std::unique_ptr<SystemWakeObserver> SystemWakeObserver::makeForSystem(RemoteLogger& logger) {
    if (platform::logindReachable(std::nullopt))
        return std::make_unique<SystemWakeObserver>(std::make_unique<platform::LogindPowerNotifications>(), logger);
    logger.log("warning", "power", "logind unavailable — system wake is not observed");
    return std::make_unique<SystemWakeObserver>(std::make_unique<platform::RecordingPowerNotifications>(), logger);
}

void SystemWakeObserver::start(std::function<void()> onWake) {
    std::lock_guard lock(mutex_);
    if (registered_) return;
    onWake_ = std::move(onWake);
    registered_ = notifications_->registerForPowerMessages([this](platform::PowerMessage message) { handle(message); });
    if (!registered_) logger_.log("error", "power", "IORegisterForSystemPower failed — wake kick unavailable");
}

bool SystemWakeObserver::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

void SystemWakeObserver::handle(platform::PowerMessage message) {
    switch (message) {
        case platform::PowerMessage::canSystemSleep:
        case platform::PowerMessage::systemWillSleep:
            notifications_->allowPowerChange();
            return;
        case platform::PowerMessage::systemHasPoweredOn: {
            std::function<void()> onWake;
            {
                std::lock_guard lock(mutex_);
                onWake = onWake_;
            }
            if (onWake) onWake();
            return;
        }
        case platform::PowerMessage::other:
            return;
    }
}

}  // namespace tamzil::host
