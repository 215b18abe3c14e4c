#include "tests/TamzilBus/BusConnectionTests.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "TamzilBus/BusHeader.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace tamzil::bus::testing {
namespace {

// Creates a JetStream stream through the plain request the server's API takes.
asio::awaitable<void> createStream(BusConnection& connection, const std::string& name, const std::string& subjects) {
    const std::string config = nlohmann::json{{"name", name}, {"subjects", nlohmann::json::array({subjects})}, {"storage", "memory"}}.dump();
    const BusMessage reply = co_await connection.request("$JS.API.STREAM.CREATE." + name, config, std::nullopt, BusSeconds(5));
    if (nlohmann::json::parse(reply.payload).contains("error")) throw std::runtime_error("stream not created: " + reply.payload);
}

asio::awaitable<std::int64_t> storedMessages(BusConnection& connection, const std::string& name) {
    const BusMessage reply = co_await connection.request("$JS.API.STREAM.INFO." + name, "", std::nullopt, BusSeconds(5));
    co_return nlohmann::json::parse(reply.payload).at("state").at("messages").get<std::int64_t>();
}

TEST_F(BusConnectionTest, PublishNeedsTheConnectionAndSendsOnlyCarriableHeaders) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto events = connection->subscribe("events.x");
        std::optional<BusError> early;
        try {
            co_await connection->publish("events.x", "lost");
        } catch (const BusError& error) {
            early = error;
        }
        EXPECT_EQ(early, BusError::notConnected());
        co_await connection->flush();  // not connected: returns at once

        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        const BusOutgoingHeaders headers = {
            {std::string(BusHeader::eventId), "e1"}, {"bad name", "x"}, {"X-Split", "line\r\nX-From-Device: evil"}};
        co_await connection->publish("events.x", "hello", headers);
        co_await connection->flush();
        const auto message = co_await nextWithin(events);
        EXPECT_EQ(message.value().payload, "hello");
        EXPECT_EQ(message.value().natsHeaders, (BusHeaderMap{{std::string(BusHeader::eventId), {"e1"}}}));
        EXPECT_FALSE(message.value().replySubject);
    });
}

// A frame the server can never take (its max_payload, headers counted) is dropped or
// replaced by its substitute, each with one warning, and the frames behind it go on.
TEST_F(BusConnectionTest, FramesLargerThanTheServerTakesNeverStopTheLanes) {
    constexpr std::size_t limit = 64 * 1024;
    server.stop();
    server.setMaxPayload(limit);
    server.start();
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto frames = connection->subscribe("big.>");
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        const std::string tooLarge(limit + 1, 'x');
        const BusOutgoingHeaders padded = {{"X-Pad", std::string(100, 'h')}};
        connection->enqueueOrdered("big.a", tooLarge);
        connection->enqueueOrdered("big.a", "after the dropped one");
        connection->enqueueOrdered("big.b", tooLarge, std::nullopt, "in its place");
        connection->enqueueOrdered("big.c", std::string(limit - 50, 'y'), padded);
        connection->enqueueOrdered("big.c", "last");
        for (const std::string expected : {"after the dropped one", "in its place", "last"}) {
            const auto frame = co_await nextWithin(frames);
            EXPECT_EQ(frame.value().payload, expected);
        }
        const auto dropped = logs.withMessage(BusConnection::orderedFrameDroppedLine);
        EXPECT_EQ(dropped.size(), 2u);
        if (dropped.size() != 2) throw std::runtime_error("not two frames dropped");
        EXPECT_EQ(dropped[0].at("subject"), "big.a");
        EXPECT_EQ(dropped[0].at("maxPayload"), std::to_string(limit));
        EXPECT_EQ(dropped[1].at("subject"), "big.c");
        EXPECT_EQ(logs.withMessage(BusConnection::orderedFrameSubstitutedLine).size(), 1u);
        EXPECT_EQ(connection->orderedBacklogBytes(), 0u);

        co_await createStream(*connection, "BIGQ", "bigq.>");
        connection->publishDurable("bigq.a", tooLarge);
        connection->publishDurable("bigq.a", "small");
        co_await logs.waitFor("bus durable publish acked");
        const std::int64_t stored = co_await storedMessages(*connection, "BIGQ");
        EXPECT_EQ(stored, 1);
        EXPECT_EQ(logs.withMessage("bus durable frame dropped — larger than the server takes").size(), 1u);
    });
}

TEST_F(BusConnectionTest, OrderedFramesBeforeStartAreDropped) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        connection->enqueueOrdered("events.y", "early");
        auto events = connection->subscribe("events.y");
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        connection->enqueueOrdered("events.y", "late");
        const auto first = co_await nextWithin(events);
        EXPECT_EQ(first.value().payload, "late");
    });
}

// Callers on several threads at once: every frame arrives, each caller's in its order.
TEST_F(BusConnectionTest, OrderedFramesFromManyThreadsArriveWholeAndInCallOrder) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto frames = connection->subscribe("burst.>");
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        constexpr int callerCount = 4;
        constexpr int framesPerCaller = 500;
        std::vector<std::thread> callers;
        for (int caller = 0; caller < callerCount; ++caller)
            callers.emplace_back([&, caller] {
                for (int frame = 0; frame < framesPerCaller; ++frame)
                    connection->enqueueOrdered("burst." + std::to_string(caller), std::to_string(frame));
            });
        for (auto& caller : callers) caller.join();
        std::vector<int> expected(callerCount, 0);
        for (int received = 0; received < callerCount * framesPerCaller; ++received) {
            const auto message = co_await nextWithin(frames);
            if (!message) {
                ADD_FAILURE() << "frame " << received << " missing";
                co_return;
            }
            const int caller = std::stoi(message->subject.substr(std::string("burst.").size()));
            EXPECT_EQ(message->payload, std::to_string(expected.at(caller)++));
        }
    });
}

TEST_F(BusConnectionTest, DurableLaneStoresOnceAndRetriesUntilAStreamCaptures) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto copies = connection->subscribe("device.queue.>");
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        co_await createStream(*connection, "QUEUE", "device.queue.>");

        const std::string longKey(200, 'k');
        const BusOutgoingHeaders headers = {{std::string(BusHeader::eventId), "E1"}, {std::string(BusHeader::coalesceKey), longKey}};
        connection->publishDurable("device.queue.u1.p1.change", "one", headers);
        const LogLine enqueued = co_await logs.waitFor("bus durable publish enqueued");
        EXPECT_EQ(enqueued.at("eventId"), "E1");
        EXPECT_EQ(enqueued.at("coalesceKey"), std::string(120, 'k') + "\u2026");
        EXPECT_EQ(enqueued.at("payloadBytes"), "3");
        const LogLine acked = co_await logs.waitFor("bus durable publish acked");
        EXPECT_EQ(acked.at("subject"), "device.queue.u1.p1.change");
        const auto copy = co_await nextWithin(copies);
        EXPECT_EQ(copy.value().header(BusHeader::coalesceKey), longKey);
        const std::int64_t queued = co_await storedMessages(*connection, "QUEUE");
        EXPECT_EQ(queued, 1);

        // No stream captures the subject yet: the frame waits with growing pauses.
        connection->publishDurable("later.item", "two");
        const LogLine firstFailure = co_await logs.waitFor("bus durable publish failed; retrying");
        const LogLine secondFailure = co_await logs.waitFor(
            "bus durable publish failed; retrying", [](const LogLine& line) { return line.at("backoffSeconds") == "1.00"; });
        EXPECT_EQ(firstFailure.at("backoffSeconds"), "0.50");
        EXPECT_EQ(firstFailure.at("subject"), "later.item");
        EXPECT_EQ(secondFailure.level, BusLogLevel::warning);
        co_await createStream(*connection, "LATER", "later.>");
        co_await logs.waitFor("bus durable publish acked", [](const LogLine& line) { return line.at("subject") == "later.item"; });
        const std::int64_t later = co_await storedMessages(*connection, "LATER");
        EXPECT_EQ(later, 1);
    });
}

// The payload of the stream's message at a sequence number.
asio::awaitable<std::string> storedPayload(BusConnection& connection, const std::string& name, int sequence) {
    const std::string ask = nlohmann::json{{"seq", sequence}}.dump();
    const BusMessage reply = co_await connection.request("$JS.API.STREAM.MSG.GET." + name, ask, std::nullopt, BusSeconds(5));
    co_return platform::base64Decode(nlohmann::json::parse(reply.payload).at("message").at("data").get<std::string>()).value();
}

// A server with no stream for the items: the lane holds them within its budget, the oldest
// waiting ones dropped and counted once, and those kept are stored once a stream captures them.
TEST_F(BusConnectionTest, DurableFramesHeldWithoutAStreamStayWithinTheirBudgetTheOldestDropped) {
    auto config = configFor(server.token());
    config.durableHeldBudgetBytes = 8 * 1024;
    makeConnection(std::move(config));
    run([&]() -> asio::awaitable<void> {
        co_await connect();
        const BusOutgoingHeaders headers = {{std::string(BusHeader::coalesceKey), "feed"}};
        const auto payload = [](int index) { return "item-" + std::to_string(index) + "-" + std::string(300, 'p'); };
        // The first is being sent (and retried) before the others arrive.
        connection->publishDurable("held.items", payload(0), headers);
        co_await logs.waitFor("bus durable publish failed; retrying");
        constexpr int published = 100;
        for (int index = 1; index < published; ++index) connection->publishDurable("held.items", payload(index), headers);
        co_await logs.waitFor("bus durable publish enqueued", [&](const LogLine&) {
            return logs.withMessage("bus durable publish enqueued").size() == static_cast<std::size_t>(published);
        });
        // Every frame handed over is held or counted; what is held stays within the budget, and fills it.
        EXPECT_LE(connection->durableHeldBytes(), 8u * 1024);
        EXPECT_GT(connection->durableHeldBytes(), 6u * 1024);
        EXPECT_EQ(logs.withMessage(BusConnection::durableFramesDroppedLine).size(), 1u);
        // A server that answers "no stream" is a sound connection: the retries keep it.
        const std::string retrying = "bus durable publish failed; retrying";
        co_await logs.waitFor(retrying, [&](const LogLine&) { return logs.withMessage(retrying).size() >= 5; });
        const auto retries = logs.withMessage(retrying);
        EXPECT_EQ(retries[4].at("generation"), retries[0].at("generation"));

        co_await createStream(*connection, "HELD", "held.>");
        const LogLine count = co_await logs.waitFor(BusConnection::durableFramesDroppedCountLine);
        co_await logs.waitFor("bus durable publish acked", [&](const LogLine&) {
            return logs.withMessage("bus durable publish acked").size() ==
                   static_cast<std::size_t>(published - std::stoi(count.at("dropped")));
        });
        const int dropped = std::stoi(count.at("dropped"));
        const std::int64_t stored = co_await storedMessages(*connection, "HELD");
        EXPECT_GT(dropped, 0);
        EXPECT_EQ(stored, published - dropped);
        EXPECT_EQ(logs.withMessage(BusConnection::durableFramesDroppedCountLine).size(), 1u);
        // The one being sent stays; of those waiting behind it, the oldest went.
        const std::string first = co_await storedPayload(*connection, "HELD", 1);
        const std::string second = co_await storedPayload(*connection, "HELD", 2);
        const std::string last = co_await storedPayload(*connection, "HELD", static_cast<int>(stored));
        EXPECT_EQ(first, payload(0));
        EXPECT_EQ(second, payload(dropped + 1));
        EXPECT_EQ(last, payload(published - 1));
        EXPECT_EQ(connection->durableHeldBytes(), 0u);
    });
}

BusOutgoingHeaders eventIdHeaders(const std::string& eventId) { return {{std::string(BusHeader::eventId), eventId}}; }

// A frame sent again after its acknowledgement was lost must not be stored twice.
TEST_F(BusConnectionTest, DurableItemsNameThemselvesToTheStreamByTheirEventId) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto copies = connection->subscribe("dedup.>");
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        co_await createStream(*connection, "DEDUP", "dedup.>");
        const BusOutgoingHeaders first = eventIdHeaders("E7");
        co_await connection->publishDurableAwaitingAck("dedup.item", "one", first, BusSeconds(5));
        co_await connection->publishDurableAwaitingAck("dedup.item", "one again", first, BusSeconds(5));
        connection->publishDurable("dedup.item", "lane copy", first);
        co_await logs.waitFor("bus durable publish acked", [](const LogLine& line) { return line.at("subject") == "dedup.item"; });
        const std::int64_t once = co_await storedMessages(*connection, "DEDUP");
        EXPECT_EQ(once, 1);
        const auto copy = co_await nextWithin(copies);
        EXPECT_EQ(copy.value().header("Nats-Msg-Id"), "E7");

        co_await connection->publishDurableAwaitingAck("dedup.item", "two", eventIdHeaders("E8"), BusSeconds(5));
        // Without an event id nothing names the frame: every copy is stored.
        co_await connection->publishDurableAwaitingAck("dedup.item", "anonymous", std::nullopt, BusSeconds(5));
        co_await connection->publishDurableAwaitingAck("dedup.item", "anonymous", std::nullopt, BusSeconds(5));
        const std::int64_t stored = co_await storedMessages(*connection, "DEDUP");
        EXPECT_EQ(stored, 4);
    });
}

TEST_F(BusConnectionTest, AwaitedDurablePublishReportsTheStreamsAnswer) {
    struct Case {
        std::string subject;
        std::optional<BusError> error;
    };
    const std::vector<Case> cases = {
        {"acks.stored", std::nullopt},
        {"acks.fake.refused", BusError::application("insufficient resources", BusErrorCode::internalError)},
        {"acks.fake.bare", BusError::application("jetstream publish failed", BusErrorCode::internalError)},
        {"acks.fake.ok", std::nullopt},
        {"acks.fake.empty", std::nullopt},
        {"acks.fake.text", std::nullopt},
        {"acks.fake.list", std::nullopt},
        {"acks.nobody", BusError::application("no stream captures acks.nobody", BusErrorCode::unavailable)},
    };
    makeConnection();
    serve("acks.fake.>", [](const BusMessage& request) -> std::optional<Answer> {
        const std::string name = request.subject.substr(request.subject.rfind('.') + 1);
        if (name == "refused") return Answer{R"({"error":{"code":503,"description":"insufficient resources"}})", {}};
        if (name == "bare") return Answer{R"({"error":{"code":1}})", {}};
        if (name == "ok") return Answer{R"({"stream":"ACKS","seq":1})", {}};
        if (name == "text") return Answer{"not json", {}};
        if (name == "list") return Answer{R"([{"error":{}}])", {}};
        return Answer{"", {}};
    });
    run([&]() -> asio::awaitable<void> {
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        co_await createStream(*connection, "ACKS", "acks.stored");
        for (const Case& testCase : cases) {
            std::optional<BusError> error;
            try {
                co_await connection->publishDurableAwaitingAck(testCase.subject, "item", std::nullopt, BusSeconds(5));
            } catch (const BusError& failure) {
                error = failure;
            }
            EXPECT_EQ(error, testCase.error) << testCase.subject << ": " << (error ? error->what() : "no error");
        }
        const std::int64_t stored = co_await storedMessages(*connection, "ACKS");
        EXPECT_EQ(stored, 1);
    });
}

}  // namespace
}  // namespace tamzil::bus::testing
