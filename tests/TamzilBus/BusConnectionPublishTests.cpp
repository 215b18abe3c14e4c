#include "tests/TamzilBus/BusConnectionTests.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "TamzilBus/BusConnectionSupport.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/DurableHeldFrames.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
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

// Frames that wait in a lane (held without a stream, or waiting for the connection) are asked of
// the audience check as they leave: a device refused meanwhile gets none of them, the other all.
TEST_F(BusConnectionTest, FramesThatWaitAreAskedOfTheirAudienceAsTheyLeave) {
    std::set<std::string> refused;
    auto config = configFor(server.token());
    // Asked on the connection's strand, which runs on the test's one thread.
    config.audienceCheck = [&refused](const BusAudience& audience, const std::string&) {
        return !refused.contains(audience.device);
    };
    makeConnection(std::move(config));
    run([&]() -> asio::awaitable<void> {
        auto states = connection->stateStream();
        auto live = connection->subscribe("live.>");
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        const std::vector<std::string> devices = {"phone-a", "phone-b"};
        // No stream takes the queue items: the first is being retried, the others wait behind it.
        for (int index = 0; index < 3; ++index)
            for (const auto& device : devices)
                connection->publishDurable("queue." + device, device + "-" + std::to_string(index), std::nullopt,
                                           BusAudience::ofDevice(device));
        co_await logs.waitFor("bus durable publish failed; retrying");
        // The live frames wait for the connection.
        server.stop();
        co_await waitForState(states, BusConnectionState::Kind::disconnected);
        for (int index = 0; index < 3; ++index)
            for (const auto& device : devices)
                connection->enqueueOrdered("live." + device, device + "-" + std::to_string(index), std::nullopt, {},
                                           BusAudience::ofDevice(device));
        connection->enqueueOrdered("live.marker", "marker");
        refused.insert("phone-a");
        server.start();

        std::vector<std::string> arrived;
        for (;;) {
            const auto frame = co_await nextWithin(live);
            if (frame.value().payload == "marker") break;
            arrived.push_back(frame->payload);
        }
        EXPECT_EQ(arrived, (std::vector<std::string>{"phone-b-0", "phone-b-1", "phone-b-2"}));

        co_await createStream(*connection, "QUEUE", "queue.>");
        // The lane keeps its order: once the marker is stored, every item before it has gone or been dropped.
        connection->publishDurable("queue.marker", "marker");
        co_await logs.waitFor("bus durable publish acked", [](const LogLine& line) { return line.at("subject") == "queue.marker"; });
        const std::int64_t stored = co_await storedMessages(*connection, "QUEUE");
        EXPECT_EQ(stored, 4);
        for (int sequence = 1; sequence <= 3; ++sequence) {
            const std::string payload = co_await storedPayload(*connection, "QUEUE", sequence);
            EXPECT_EQ(payload, "phone-b-" + std::to_string(sequence - 1));
        }
    });
}

// Held past the budget, a key's superseded items go first, and a key's newest item only when none
// is left; each device that lost a newest item is named with how many.
struct HeldDropCase {
    std::string name;
    // The items in the order published, each its coalescing key and its device; the first is
    // being sent (and retried) while the others arrive.
    std::vector<std::pair<std::string, std::string>> items;
    // Which items the stream stores once it exists, in order.
    std::vector<int> stored;
    std::map<std::string, std::string> lostByDevice;
};

std::vector<HeldDropCase> heldDropCases() {
    return {
        {"superseded items go before a key's only item",
         {{"z", "phone-z"}, {"b", "phone-b"}, {"a", "phone-a"}, {"a", "phone-a"}, {"a", "phone-a"}, {"a", "phone-a"},
          {"a", "phone-a"}, {"a", "phone-a"}},
         {0, 1, 6, 7},
         {}},
        {"with none superseded the oldest go, their devices named",
         {{"z", "phone-z"}, {"k1", "phone-a"}, {"k2", "phone-b"}, {"k3", "phone-a"}, {"k4", "phone-a"}, {"k5", "phone-b"},
          {"k6", "phone-a"}},
         {0, 4, 5, 6},
         {{"phone-a", "2"}, {"phone-b", "1"}}},
        {"a superseded item of another key goes before a key's last",
         {{"z", "phone-z"}, {"k1", "phone-a"}, {"a", "phone-b"}, {"k2", "phone-a"}, {"a", "phone-b"}, {"k3", "phone-a"},
          {"a", "phone-b"}},
         {0, 3, 5, 6},
         {{"phone-a", "1"}}},
    };
}

TEST_F(BusConnectionTest, HeldFramesPastTheirBudgetDropSupersededItemsFirstAndNameTheDevicesThatLost) {
    run([&]() -> asio::awaitable<void> {
        int round = 0;
        for (const auto& item : heldDropCases()) {
            SCOPED_TRACE(item.name);
            const std::string prefix = "drops" + std::to_string(++round);
            const auto payload = [](int index) { return "item-" + std::to_string(index) + std::string(200, 'p'); };
            const auto frame = [&](int index) {
                const auto& [key, device] = item.items[static_cast<std::size_t>(index)];
                BusOutgoingHeaders headers = {{std::string(BusHeader::coalesceKey), key}};
                return std::make_tuple(prefix + ".items", payload(index), headers, BusAudience::ofDevice(device));
            };
            // The frames weigh within a byte of each other (keys of one or two characters, devices
            // and payloads of one length): the budget holds four of them, the one being sent among them.
            const auto [subject, firstPayload, firstHeaders, firstAudience] = frame(0);
            const std::size_t weight = DurableHeldFrames::frameBytes(
                {subject, firstPayload, BusConnectionSupport::convertHeaders(firstHeaders), {}, firstAudience});
            auto config = configFor(server.token());
            config.durableHeldBudgetBytes = 4 * weight + weight / 2;
            const std::size_t linesBefore = logs.lines().size();
            auto held = BusConnection::create(io.get_executor(), std::move(config));
            held->setPauseScaleForTesting(0.01);
            peers.push_back(held);
            held->start();
            if (!co_await held->waitUntilConnected(BusSeconds(10))) throw std::runtime_error("not connected in time");

            auto [s0, p0, h0, a0] = frame(0);
            held->publishDurable(s0, p0, h0, a0);
            co_await logs.waitFor("bus durable publish failed; retrying", {}, linesBefore);
            for (int index = 1; index < static_cast<int>(item.items.size()); ++index) {
                auto [s, p, h, a] = frame(index);
                held->publishDurable(s, p, h, a);
            }
            co_await createStream(*held, prefix, prefix + ".>");
            co_await logs.waitFor(BusConnection::durableFramesDroppedCountLine, {}, linesBefore);
            co_await logs.waitFor("bus durable publish acked", [&](const LogLine&) {
                std::size_t acked = 0;
                for (std::size_t at = linesBefore; at < logs.lines().size(); ++at)
                    acked += logs.lines()[at].message == "bus durable publish acked";
                return acked == item.stored.size();
            }, linesBefore);
            std::vector<int> stored;
            const std::int64_t count = co_await storedMessages(*held, prefix);
            for (int sequence = 1; sequence <= count; ++sequence) {
                const std::string text = co_await storedPayload(*held, prefix, sequence);
                stored.push_back(std::stoi(text.substr(std::string("item-").size())));
            }
            EXPECT_EQ(stored, item.stored);
            std::map<std::string, std::string> lost;
            for (std::size_t at = linesBefore; at < logs.lines().size(); ++at)
                if (logs.lines()[at].message == BusConnection::durableChangesLostLine)
                    lost[logs.lines()[at].at("deviceId")] = logs.lines()[at].at("lost");
            EXPECT_EQ(lost, item.lostByDevice);
        }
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
