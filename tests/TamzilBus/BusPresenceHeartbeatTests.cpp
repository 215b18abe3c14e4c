// The presence heartbeat: records at connect, on each tick, on changes and on request, and the goodbye.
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
        // The tick comes only when the test steps the held clock past it: no record arrives out of turn.
        platform::TimerClock::Hold hold;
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

        // The tick repeats the whole record, after the interval.
        const platform::TimerClock::Wait tick = co_await waitBegun(hold, "bus presence tick", 1);
        EXPECT_EQ(tick.length, 300ms);
        co_await expireWait(hold, "bus presence tick", 1);
        record = co_await nextWithin(records);
        EXPECT_EQ(json::parse(record->payload)["battery"]["powerSource"], "unknown");

        // Stopped while it waits for its next tick, the loop publishes no more.
        co_await waitBegun(hold, "bus presence tick", 2);
        co_await heartbeat->stop();
        co_await heartbeat->sendGoodbye();
        record = co_await nextWithin(records);
        EXPECT_EQ(json::parse(record->payload), (json{{"kind", "host"}, {"offline", true}}));
        hold.advance(1s);
        co_await sleepFor(200ms);  // a tick past the step would show before the change below
        const BusPresenceActivity activity{12, false};
        co_await heartbeat->setActivity(activity);  // changes still publish while connected
        record = co_await nextWithin(records);
        EXPECT_EQ(json::parse(record->payload)["activity"]["idleSeconds"], 12) << record->payload;
        co_await heartbeat->publishNow();  // and so does a request
        record = co_await nextWithin(records);
        EXPECT_FALSE(json::parse(record->payload).contains("offline"));
        const auto waits = hold.waits();
        EXPECT_EQ(std::count_if(waits.begin(), waits.end(), [](const auto& wait) { return wait.name == "bus presence tick"; }), 2)
            << "the stopped loop waited again";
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
