// The services are made before the bus session that sends for them, so they hold this
// stand-in, which forwards to the session once it exists.
#pragma once

#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"

#include <memory>
#include <mutex>

namespace tamzil::app {

class LateBusPublishing final : public host::BusPublishing {
public:
    // Until then every item is handled as with no session: dropped, or publish throws.
    void setTarget(std::weak_ptr<host::BusPublishing> target);

    boost::asio::awaitable<void> publishStream(std::string userId, std::string subject, std::string payload,
                                               host::BusHeaders headers) override;
    boost::asio::awaitable<void> publishServiceStream(std::string userId, std::string subject, std::string payload,
                                                      host::BusHeaders headers) override;
    bool deferWhileStreamBacklogged(std::function<void()> resume) override;
    boost::asio::awaitable<void> publish(std::string subject, std::string payload, host::BusHeaders headers) override;
    boost::asio::awaitable<void> publishDeviceEvent(std::string userId, std::string deviceId, std::string event,
                                                    std::string payload) override;
    boost::asio::awaitable<void> publishDeviceQueue(std::string userId, std::string deviceId, std::string item,
                                                    std::string payload, std::string coalescingKey) override;
    boost::asio::awaitable<bool> publishUsageReport(std::string userId, std::string deviceId,
                                                    std::string reportBytes) override;
    boost::asio::awaitable<void> queuePushedCodeReport(v1::agent::PushedCodeEvent event, std::string userId,
                                                       std::string deviceId) override;

private:
    std::shared_ptr<host::BusPublishing> target() const;

    mutable std::mutex mutex_;
    std::weak_ptr<host::BusPublishing> target_;
};

}  // namespace tamzil::app
