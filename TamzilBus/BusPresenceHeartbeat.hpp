#pragma once

#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusPresenceRecord.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tamzil::bus {

// Announces one bus client on device.presence.<user>.<device>: at every connect,
// every interval while connected, and when a changeable part is set. Best effort:
// a failed publish is dropped. An actor: its state lives on its strand.
class BusPresenceHeartbeat : public std::enable_shared_from_this<BusPresenceHeartbeat> {
public:
    static std::shared_ptr<BusPresenceHeartbeat> create(const boost::asio::any_io_executor& executor,
                                                        std::shared_ptr<BusConnection> connection, BusClientType kind,
                                                        std::optional<std::string> apnsTopic,
                                                        std::optional<BusPresenceRegistration> registration,
                                                        std::optional<BusPresenceNotifications> notifications,
                                                        BusSeconds interval,
                                                        std::optional<BusPresenceBattery> battery = std::nullopt,
                                                        std::optional<BusPresenceActivity> activity = std::nullopt);
    ~BusPresenceHeartbeat();

    boost::asio::awaitable<void> setNotifications(std::optional<BusPresenceNotifications> notifications);
    boost::asio::awaitable<void> setBattery(std::optional<BusPresenceBattery> battery);
    boost::asio::awaitable<void> setActivity(BusPresenceActivity activity);
    boost::asio::awaitable<void> start();
    boost::asio::awaitable<void> stop();
    // The presence subject and the encoded record.
    boost::asio::awaitable<std::pair<std::string, std::string>> buildPresence();
    // Publishes the record when the connection is connected.
    boost::asio::awaitable<void> publishNow();
    // Publishes {"kind", "offline": true}, whatever the connection state.
    boost::asio::awaitable<void> sendGoodbye();

private:
    struct LoopTask {
        std::shared_ptr<boost::asio::cancellation_signal> watcherSignal = std::make_shared<boost::asio::cancellation_signal>();
        std::shared_ptr<boost::asio::cancellation_signal> timerSignal = std::make_shared<boost::asio::cancellation_signal>();
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    };
    using Self = std::shared_ptr<BusPresenceHeartbeat>;
    using Weak = std::weak_ptr<BusPresenceHeartbeat>;

    BusPresenceHeartbeat(const boost::asio::any_io_executor& executor, std::shared_ptr<BusConnection> connection,
                         BusPresenceRecord record, BusSeconds interval);

    std::string subject() const;
    boost::asio::awaitable<void> setNotificationsOnStrand(Self keepAlive, std::optional<BusPresenceNotifications> value);
    boost::asio::awaitable<void> setBatteryOnStrand(Self keepAlive, std::optional<BusPresenceBattery> value);
    boost::asio::awaitable<void> setActivityOnStrand(Self keepAlive, BusPresenceActivity value);
    boost::asio::awaitable<void> startOnStrand(Self keepAlive);
    boost::asio::awaitable<void> stopOnStrand(Self keepAlive);
    boost::asio::awaitable<std::string> encodeOnStrand(Self keepAlive);
    boost::asio::awaitable<void> publishIfConnected();

    static boost::asio::awaitable<void> publishRecord(Weak heartbeat, std::shared_ptr<BusConnection> connection);
    using Signal = std::shared_ptr<boost::asio::cancellation_signal>;
    static boost::asio::awaitable<void> watchStates(Weak heartbeat, std::shared_ptr<BusConnection> connection,
                                                    std::shared_ptr<std::atomic<bool>> cancelled, Signal keepAlive);
    static boost::asio::awaitable<void> tick(Weak heartbeat, std::shared_ptr<BusConnection> connection,
                                             BusSeconds interval, std::shared_ptr<std::atomic<bool>> cancelled,
                                             Signal keepAlive);

    boost::asio::any_io_executor executor_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const std::shared_ptr<BusConnection> connection_;
    BusPresenceRecord record_;
    const BusSeconds interval_;
    std::optional<LoopTask> task_;
};

}  // namespace tamzil::bus
