#include "Platform/Power/LogindPowerNotifications.hpp"

#include <pthread.h>

namespace tamzil::platform {

LogindPowerNotifications::LogindPowerNotifications(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)) {}

LogindPowerNotifications::~LogindPowerNotifications() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
}

bool LogindPowerNotifications::registerForPowerMessages(Delivery deliver) {
    if (bus_) return true;
    int code = 0;
    SdBusPointer bus = openSdBus(busAddress_, code);
    if (!bus) return false;
    if (sd_bus_match_signal(bus.get(), &slot_, logindService, logindPath, logindManager, "PrepareForSleep",
                            &LogindPowerNotifications::onPrepareForSleep, this) < 0)
        return false;
    deliver_ = std::move(deliver);
    bus_ = std::move(bus);
    thread_ = std::thread([this] { run(); });
    return true;
}

int LogindPowerNotifications::onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*) {
    int start = 0;
    if (sd_bus_message_read(message, "b", &start) < 0) return 0;
    auto& notifications = *static_cast<LogindPowerNotifications*>(self);
    notifications.deliver_(start ? PowerMessage::systemWillSleep : PowerMessage::systemHasPoweredOn);
    return 0;
}

void LogindPowerNotifications::run() {
    pthread_setname_np(pthread_self(), threadName);
    // Wakes at least every 200 ms to notice the destructor's stop request.
    while (!stopping_) {
        const int processed = sd_bus_process(bus_.get(), nullptr);
        if (processed < 0) return;
        if (processed == 0) sd_bus_wait(bus_.get(), 200'000);
    }
}

}  // namespace tamzil::platform
