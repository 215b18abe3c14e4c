#include "Platform/Power/SystemPowerNotifications.hpp"

namespace tamzil::platform {

bool RecordingPowerNotifications::registerForPowerMessages(Delivery deliver) {
    if (refuse_) return false;
    ++registrations_;
    delivery_ = std::move(deliver);
    return true;
}

void RecordingPowerNotifications::deliver(PowerMessage message) {
    if (delivery_) delivery_(message);
}

}  // namespace tamzil::platform
