// What a service needs to send on the host's bus session on its own initiative.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>
#include <utility>

namespace tamzil::v1::agent {
class PushedCodeEvent;
}

namespace tamzil::host {

using BusHeaders = std::map<std::string, std::string>;

// Whose right a stream rides on, fixed when it was granted: a device's own trust (a call of a
// paired device on the client lane, its leases and bindings), or a call admitted on the service lane.
enum class StreamGrant { deviceTrust, serviceCall };

// Implemented by the host bus session. Every item names the user it was made
// for: a session of another user (or none) drops it with a log line, except
// publish, which throws, and pushed-code reports, which wait in the outbox.
class BusPublishing {
public:
    virtual ~BusPublishing() = default;

    // A live stream frame on the ordered lane, of a stream granted on a device's trust: a frame on
    // a device-event subject goes only while that device is trusted; never fails.
    virtual boost::asio::awaitable<void> publishStream(std::string userId, std::string subject, std::string payload,
                                                       BusHeaders headers) = 0;
    // A frame of a stream granted to an admitted service-lane call: it goes to its subject, unless
    // the subject names a device whose trust has ended; never fails. Here as the stricter form.
    virtual boost::asio::awaitable<void> publishServiceStream(std::string userId, std::string subject, std::string payload,
                                                              BusHeaders headers) {
        co_await publishStream(std::move(userId), std::move(subject), std::move(payload), std::move(headers));
    }
    boost::asio::awaitable<void> publishGrantedStream(StreamGrant grant, std::string userId, std::string subject,
                                                      std::string payload, BusHeaders headers) {
        if (grant == StreamGrant::serviceCall)
            co_await publishServiceStream(std::move(userId), std::move(subject), std::move(payload), std::move(headers));
        else
            co_await publishStream(std::move(userId), std::move(subject), std::move(payload), std::move(headers));
    }
    // Backpressure for a stream producer that can wait (a screen, a build log): true while
    // the session's ordered lane holds more than it should (as while the bus is down), and
    // resume is then called once, from any thread, when it has drained or the session
    // ended; false to go on at once. Without a session nothing waits.
    virtual bool deferWhileStreamBacklogged(std::function<void()> resume) {
        static_cast<void>(resume);
        return false;
    }
    // A raw publish; throws BusError::notConnected without a session, and a BusError on the
    // device-event subject of a device no longer trusted.
    virtual boost::asio::awaitable<void> publish(std::string subject, std::string payload, BusHeaders headers) = 0;
    // One event on device.event.<user>.<device>.<event>; never fails.
    virtual boost::asio::awaitable<void> publishDeviceEvent(std::string userId, std::string deviceId, std::string event,
                                                            std::string payload) = 0;
    // A durable item on device.queue.<user>.<device>.<item>; never fails.
    virtual boost::asio::awaitable<void> publishDeviceQueue(std::string userId, std::string deviceId, std::string item,
                                                            std::string payload, std::string coalescingKey) = 0;
    // False when dropped; throws when the publish fails.
    virtual boost::asio::awaitable<bool> publishUsageReport(std::string userId, std::string deviceId,
                                                            std::string reportBytes) = 0;
    // Stored in the push-report outbox until a session of the user acknowledges it.
    virtual boost::asio::awaitable<void> queuePushedCodeReport(v1::agent::PushedCodeEvent event, std::string userId,
                                                               std::string deviceId) = 0;
};

}  // namespace tamzil::host
