// LateBusPublishing: forwards every item to the bus session once it has been made.
#include "Tamzil_Host/App/LateBusPublishing.hpp"

#include "TamzilBus/BusError.hpp"
#include "tamzil/v1/agent/agent.pb.h"

namespace tamzil::app {

void LateBusPublishing::setTarget(std::weak_ptr<host::BusPublishing> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
}

std::shared_ptr<host::BusPublishing> LateBusPublishing::target() const {
    std::lock_guard lock(mutex_);
    return target_.lock();
}

boost::asio::awaitable<void> LateBusPublishing::publishStream(std::string userId, std::string subject, std::string payload,
                                                              host::BusHeaders headers) {
    const auto bus = target();
    if (bus) co_await bus->publishStream(std::move(userId), std::move(subject), std::move(payload), std::move(headers));
}

boost::asio::awaitable<void> LateBusPublishing::publishServiceStream(std::string userId, std::string subject,
                                                                     std::string payload, host::BusHeaders headers) {
    const auto bus = target();
    if (bus) co_await bus->publishServiceStream(std::move(userId), std::move(subject), std::move(payload), std::move(headers));
}

bool LateBusPublishing::deferWhileStreamBacklogged(std::function<void()> resume) {
    const auto bus = target();
    return bus && bus->deferWhileStreamBacklogged(std::move(resume));
}

boost::asio::awaitable<void> LateBusPublishing::publish(std::string subject, std::string payload, host::BusHeaders headers) {
    const auto bus = target();
    if (!bus) throw bus::BusError::notConnected();
    co_await bus->publish(std::move(subject), std::move(payload), std::move(headers));
}

boost::asio::awaitable<void> LateBusPublishing::publishDeviceEvent(std::string userId, std::string deviceId, std::string event,
                                                                   std::string payload) {
    const auto bus = target();
    if (bus) co_await bus->publishDeviceEvent(std::move(userId), std::move(deviceId), std::move(event), std::move(payload));
}

boost::asio::awaitable<void> LateBusPublishing::publishDeviceQueue(std::string userId, std::string deviceId, std::string item,
                                                                   std::string payload, std::string coalescingKey) {
    const auto bus = target();
    if (bus)
        co_await bus->publishDeviceQueue(std::move(userId), std::move(deviceId), std::move(item), std::move(payload),
                                         std::move(coalescingKey));
}

boost::asio::awaitable<bool> LateBusPublishing::publishUsageReport(std::string userId, std::string deviceId,
                                                                   std::string reportBytes) {
    const auto bus = target();
    if (!bus) co_return false;
    const bool sent = co_await bus->publishUsageReport(std::move(userId), std::move(deviceId), std::move(reportBytes));
    co_return sent;
}

boost::asio::awaitable<void> LateBusPublishing::queuePushedCodeReport(v1::agent::PushedCodeEvent event, std::string userId,
                                                                      std::string deviceId) {
    const auto bus = target();
    if (bus) co_await bus->queuePushedCodeReport(std::move(event), std::move(userId), std::move(deviceId));
}

}  // namespace tamzil::app
