#pragma once

#include <atomic>
#include <functional>

namespace tamzil::platform {

enum class PowerMessage { canSystemSleep, systemWillSleep, systemHasPoweredOn, other };

// The system's power-management notifications. Messages arrive one at a time
// on the notifier's own thread, never on the caller's.
class SystemPowerNotifications {
public:
    using Delivery = std::function<void(PowerMessage)>;

    virtual ~SystemPowerNotifications() = default;
    // False when the system refused the registration.
    virtual bool registerForPowerMessages(Delivery deliver) = 0;
    // Lets a pending sleep go ahead.
    virtual void allowPowerChange() = 0;
};

// Stands in where the system bus offers no logind: registers, and delivers
// only the messages handed to deliver().
class RecordingPowerNotifications final : public SystemPowerNotifications {
public:
    bool registerForPowerMessages(Delivery deliver) override;
    void allowPowerChange() override { ++allowed_; }

    void refuseRegistration() { refuse_ = true; }
    void deliver(PowerMessage message);
    int registrations() const { return registrations_; }
    int allowed() const { return allowed_; }

private:
    Delivery delivery_;
    bool refuse_ = false;
    std::atomic<int> registrations_{0};
    std::atomic<int> allowed_{0};
};

}  // namespace tamzil::platform
