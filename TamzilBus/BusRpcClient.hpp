#pragma once

#include "TamzilBus/BusClientType.hpp"
#include "TamzilBus/BusConnection.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::bus {

// Given the target device, the method and the payload, gives headers to add to a call.
using BusRequestSigner = std::function<boost::asio::awaitable<std::optional<BusOutgoingHeaders>>(
    std::string device, std::string method, std::string payload)>;

// The sending side of the device conventions: stamps every message with this
// program's identity. A plain value; copies share the connection and the signer.
class BusRpcClient {
public:
    // How much of the remaining budget a wake-up may use.
    struct WakePlan {
        std::int64_t waitMs;
        BusSeconds wakeTimeout;
    };

    BusRpcClient(std::shared_ptr<BusConnection> connection, BusClientType identity,
                 std::optional<BusRequestSigner> requestSigner = std::nullopt);

    BusOutgoingHeaders identityHeaders(std::optional<BusOutgoingHeaders> base = std::nullopt) const;

    boost::asio::awaitable<BusMessage> call(std::string device, std::string method, std::string payload,
                                            std::optional<BusOutgoingHeaders> headers, BusSeconds timeout) const;
    // Like call; when nobody answers, wakes the device and calls once more.
    boost::asio::awaitable<BusMessage> callWithWake(std::string device, std::string method, std::string payload,
                                                    std::optional<BusOutgoingHeaders> headers, BusSeconds timeout) const;
    boost::asio::awaitable<void> publishDeviceEvent(std::string device, std::string event, std::string payload,
                                                    std::optional<BusOutgoingHeaders> headers = std::nullopt) const;
    // Hands the item to the durable lane, for the device as its audience, and returns its event id at once.
    std::string enqueueDeviceQueue(std::string device, std::string item, std::string payload,
                                   std::string coalesceKey) const;
    boost::asio::awaitable<void> enqueueDeviceQueueAcknowledged(std::string device, std::string item,
                                                                std::string payload, std::string coalesceKey,
                                                                std::string eventId) const;

    static WakePlan wakePlan(BusSeconds remaining);

    static constexpr BusSeconds acknowledgedQueueTimeout{10};

private:
    BusOutgoingHeaders queueHeaders(std::string coalesceKey, std::string eventId) const;

    std::shared_ptr<BusConnection> connection_;
    BusClientType identity_;
    std::optional<BusRequestSigner> requestSigner_;
};

}  // namespace tamzil::bus
