#pragma once

#include "Platform/Power/SystemPowerNotifications.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace tamzil::host {

// Calls one wake handler each time the system has powered on again after
// sleep. It never delays or vetoes sleep.
class SystemWakeObserver {
public:
    SystemWakeObserver(std::unique_ptr<platform::SystemPowerNotifications> notifications, RemoteLogger& logger);
    // logind's sleep signal when the system bus offers logind, else a stand-in
    // that never reports a wake (logged once).
    static std::unique_ptr<SystemWakeObserver> makeForSystem(RemoteLogger& logger);

    // Registers once; a later call while registered does nothing. The handler
    // runs on the observer's own thread, never the caller's.
    void start(std::function<void()> onWake);
    bool registered() const;

private:
    void handle(platform::PowerMessage message);

    std::unique_ptr<platform::SystemPowerNotifications> notifications_;
    RemoteLogger& logger_;
    mutable std::mutex mutex_;
    std::function<void()> onWake_;
    bool registered_ = false;
};

}  // namespace tamzil::host
