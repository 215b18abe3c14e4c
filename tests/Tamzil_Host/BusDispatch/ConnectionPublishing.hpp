// The publishing side of a host bus session, reduced to one test connection: what the
// family suites use to send over a real nats-server without a whole host bus.
#pragma once

#include "Platform/Crypto/SecureRandom.hpp"
#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tamzil/v1/agent/agent.pb.h"

#include <memory>
#include <string>

namespace tamzil::testing {

class ConnectionPublishing final : public host::BusPublishing {
public:
    explicit ConnectionPublishing(std::shared_ptr<bus::BusConnection> connection) : connection_(std::move(connection)) {}

    boost::asio::awaitable<void> publishStream(std::string, std::string subject, std::string payload,
                                               host::BusHeaders headers) override {
        connection_->enqueueOrdered(std::move(subject), std::move(payload),
                                    bus::BusOutgoingHeaders(headers.begin(), headers.end()));
        co_return;
    }
    bool deferWhileStreamBacklogged(std::function<void()> resume) override {
        return connection_->deferWhileOrderedBacklogged(std::move(resume));
    }
    boost::asio::awaitable<void> publish(std::string subject, std::string payload, host::BusHeaders headers) override {
        co_await connection_->publish(std::move(subject), std::move(payload),
                                      bus::BusOutgoingHeaders(headers.begin(), headers.end()));
    }
    boost::asio::awaitable<void> publishDeviceEvent(std::string, std::string, std::string, std::string) override {
        co_return;
    }
    // As the host bus does: the coalescing key and a fresh event id travel as headers.
    boost::asio::awaitable<void> publishDeviceQueue(std::string userId, std::string deviceId, std::string item,
                                                    std::string payload, std::string coalescingKey) override {
        bus::BusOutgoingHeaders headers;
        headers["X-Coalesce-Key"] = coalescingKey;
        headers["X-Event-Id"] = platform::SecureRandom::uuidUppercase();
        connection_->publishDurable(bus::BusSubjects::deviceQueue(userId, deviceId, item), std::move(payload),
                                    std::move(headers));
        co_return;
    }
    boost::asio::awaitable<bool> publishUsageReport(std::string, std::string, std::string) override { co_return false; }
    boost::asio::awaitable<void> queuePushedCodeReport(v1::agent::PushedCodeEvent, std::string, std::string) override {
        co_return;
    }

private:
    std::shared_ptr<bus::BusConnection> connection_;
};

}  // namespace tamzil::testing
