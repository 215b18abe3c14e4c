#include "TamzilBus/BusPresenceHeartbeat.hpp"

#include "tests/TamzilBus/BusConnectionTests.hpp"

#include <nlohmann/json.hpp>

namespace tamzil::bus::testing {
namespace {

using nlohmann::json;

class BusPresenceHeartbeatTest : public BusConnectionTest {
protected:
    std::shared_ptr<BusPresenceHeartbeat> makeHeartbeat(BusSeconds interval) {
        return BusPresenceHeartbeat::create(io.get_executor(), connection, BusClientType::host, std::string("topic"),
                                            std::nullopt, std::nullopt, interval);
    }

    // A watcher of presence records on another connection to the same server.
    asio::awaitable<BusStream<BusMessage>> watchPresence() {
        auto watcher = co_await connectPeer("watcher");
        const std::size_t from = logs.lines().size();
        auto stream = watcher->subscribe("device.presence.>");
        co_await subscribed(*watcher, "device.presence.>", from);
        co_return stream;
    }
};

TEST_F(BusPresenceHeartbeatTest, PublishesOnConnectOnEachTickAndOnChanges) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto records = co_await watchPresence();
        auto heartbeat = makeHeartbeat(BusSeconds(0.3));
        // Started before the connection is up: nothing until it connects.
        co_await heartbeat->start();
        co_await connect();
        auto record = co_await nextWithin(records);
        EXPECT_EQ(record->subject, "device.presence.user-1.mac-1");
        EXPECT_EQ(json::parse(record->payload), (json{{"kind", "host"}, {"apnsTopic", "topic"}}));

        const BusPresenceBattery battery{true, 130, false, ""};
        co_await heartbeat->setBattery(battery);
        record = co_await nextWithin(records);
        EXPECT_EQ(json::parse(record->payload)["battery"]["levelPercent"], 100);

        // The timer repeats the whole record.
        record = co_await nextWithin(records, 30s);
        EXPECT_EQ(json::parse(record->payload)["battery"]["powerSource"], "unknown");

        co_await heartbeat->stop();
        co_await heartbeat->sendGoodbye();
        // Whatever loop record was already on its way, the goodbye comes and nothing follows it.
        while (true) {
            record = co_await nextWithin(records);
            if (json::parse(record->payload).contains("offline")) break;
        }
        EXPECT_EQ(json::parse(record->payload), (json{{"kind", "host"}, {"offline", true}}));
        co_await sleepFor(600ms);
        co_await heartbeat->publishNow();  // still publishes on request while connected
        record = co_await nextWithin(records);
        EXPECT_FALSE(json::parse(record->payload).contains("offline"));
    });
}

TEST_F(BusPresenceHeartbeatTest, SettersStoreWhileDisconnectedAndTheGoodbyeFailsQuietly) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto heartbeat = makeHeartbeat(BusSeconds(30));
        const BusPresenceActivity activity{-3, true};
        co_await heartbeat->setActivity(activity);
        co_await heartbeat->publishNow();
        co_await heartbeat->sendGoodbye();  // not connected: dropped without a failure
        const auto [subject, payload] = co_await heartbeat->buildPresence();
        EXPECT_EQ(subject, "device.presence.user-1.mac-1");
        EXPECT_EQ(json::parse(payload)["activity"], (json{{"idleSeconds", 0}, {"displayAsleep", true}}));

        auto records = co_await watchPresence();
        co_await heartbeat->start();
        co_await connect();
        const auto record = co_await nextWithin(records);
        EXPECT_EQ(json::parse(record->payload)["activity"]["displayAsleep"], true);
        co_await heartbeat->stop();
    });
}

}  // namespace
}  // namespace tamzil::bus::testing
