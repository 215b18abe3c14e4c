#include "tests/TamzilBus/BusConnectionTests.hpp"

namespace tamzil::bus::testing {
namespace {

// What ended a stream: nothing (a normal end) or the error it carried.
asio::awaitable<std::optional<BusError>> endOf(BusStream<BusMessage>& stream) {
    try {
        const auto next = co_await nextWithin(stream);
        if (next) throw std::runtime_error("stream delivered instead of ending: " + next->payload);
    } catch (const BusError& error) {
        co_return error;
    }
    co_return std::nullopt;
}

asio::awaitable<std::string> payloadOf(BusStream<BusMessage>& stream) {
    const auto message = co_await nextWithin(stream);
    if (!message) throw std::runtime_error("stream ended");
    co_return message->payload;
}

TEST_F(BusConnectionTest, KeptSubscriptionsSurviveStopAndStart) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto events = connection->subscribe("events.kept");
        co_await connect();
        const LogLine active = co_await logs.waitFor("bus subscribe active");
        EXPECT_EQ(active.at("subject"), "events.kept");
        EXPECT_EQ(active.at("queue"), "");
        EXPECT_EQ(active.at("generation"), "1");
        co_await connection->publish("events.kept", "first");
        const std::string first = co_await payloadOf(events);
        EXPECT_EQ(first, "first");

        co_await connection->stop();
        co_await connect();
        co_await logs.waitFor("bus subscribe active", [](const LogLine& line) { return line.at("generation") == "2"; });
        co_await connection->publish("events.kept", "second");
        const std::string second = co_await payloadOf(events);
        EXPECT_EQ(second, "second");
    });
}

TEST_F(BusConnectionTest, AnEndedConsumerLeavesItsQueueGroupAtOnce) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        co_await connect();
        {
            auto gone = connection->subscribe("jobs", "workers");
            co_await logs.waitFor("bus subscribe active");
        }
        auto worker = connection->subscribe("jobs", "workers");
        co_await logs.waitFor("bus subscribe active", {}, logs.lines().size());
        // Had the first member stayed on the bus, it would swallow some of these.
        for (int i = 0; i < 8; ++i) co_await connection->publish("jobs", std::to_string(i));
        for (int i = 0; i < 8; ++i) {
            const std::string job = co_await payloadOf(worker);
            EXPECT_EQ(job, std::to_string(i));
        }
    });
}

// A flush promises that the server holds every subscription asked before it, so that what another
// client publishes next reaches it. The body calls both from inside the connection's strand, where an
// earlier awaited call resumes it, and where a flush once went ahead of the subscribe before it.
TEST_F(BusConnectionTest, ASubscriptionAskedBeforeAFlushIsOnTheServerWhenTheFlushReturns) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        co_await connect();
        const auto publisher = co_await connectPeer("phone-1");
        for (int round = 0; round < 20; ++round) {
            const std::string subject = "events.round." + std::to_string(round);
            co_await connection->flush();
            auto events = connection->subscribe(subject);
            co_await connection->flush();
            co_await publisher->publish(subject, std::to_string(round));
            const std::string seen = co_await payloadOf(events);
            EXPECT_EQ(seen, std::to_string(round));
        }
    });
}

TEST_F(BusConnectionTest, TransientSubscriptionsLiveOnlyWithTheirConnection) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        std::optional<BusError> refused;
        try {
            auto never = co_await connection->subscribeTransient("preview.a");
        } catch (const BusError& error) {
            refused = error;
        }
        EXPECT_EQ(refused, BusError::notConnected());

        co_await connect();
        auto one = co_await connection->subscribeTransient("preview.a");
        auto two = co_await connection->subscribeTransient("preview.a");
        co_await connection->publish("preview.a", "frame");
        const std::string toOne = co_await payloadOf(one);
        const std::string toTwo = co_await payloadOf(two);
        EXPECT_EQ(toOne, "frame");
        EXPECT_EQ(toTwo, "frame");
        connection->finishTransientSubscription("preview.a");
        const auto endOne = co_await endOf(one);
        const auto endTwo = co_await endOf(two);
        EXPECT_FALSE(endOne);
        EXPECT_FALSE(endTwo);

        // A consumer that does not read: 32 frames wait, the 33rd ends the stream.
        auto slow = co_await connection->subscribeTransient("preview.b");
        auto witness = connection->subscribe("preview.b");
        co_await logs.waitFor("bus subscribe active");
        for (int i = 0; i < 40; ++i) co_await connection->publish("preview.b", std::to_string(i));
        for (int i = 0; i < 40; ++i) {
            const std::string seen = co_await payloadOf(witness);
            EXPECT_EQ(seen, std::to_string(i));
        }
        // The transient pump may trail the witness's: read only once it has ended the stream.
        co_await logs.waitFor("bus transient stream over its limit");
        for (int i = 0; i < 32; ++i) {
            const std::string frame = co_await payloadOf(slow);
            EXPECT_EQ(frame, std::to_string(i));
        }
        const auto overflow = co_await endOf(slow);
        EXPECT_EQ(overflow, BusError::application("preview stream consumer exceeded its pending frame limit", BusErrorCode::payloadTooLarge));

        // Leaving "connected" ends every transient stream.
        auto dropped = co_await connection->subscribeTransient("preview.c");
        connection->kick("test");
        const auto endDropped = co_await endOf(dropped);
        EXPECT_EQ(endDropped, BusError::notConnected());
    });
}

}  // namespace
}  // namespace tamzil::bus::testing
