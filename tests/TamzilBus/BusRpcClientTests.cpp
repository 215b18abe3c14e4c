// The RPC client: identity and signer headers, the wake-and-call-again path, device events and queue items.
#include "TamzilBus/BusRpcClient.hpp"

#include "TamzilBus/BusHeader.hpp"
#include "tests/TamzilBus/BusConnectionTests.hpp"
#include "tests/TamzilBus/HeaderLines.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace tamzil::bus::testing {
namespace {

// The request's headers as a JSON object, so a test can see what travelled.
std::optional<Answer> echoHeaders(const BusMessage& request) {
    nlohmann::json headers = nlohmann::json::object();
    if (request.natsHeaders)
        for (const auto& [name, values] : *request.natsHeaders) headers[name] = values.front();
    return Answer{headers.dump(), {}};
}

// Wake answers that leave the device asleep, with the failure each gives.
std::vector<std::pair<std::string, std::string>> wakeRefusals() {
    return {
        {R"({"accepted":true,"online":false,"reason":"lid closed"})", "device did not wake (lid closed)"},
        {R"({"online":true})", "device did not wake (no reply)"},
    };
}

class BusRpcClientTest : public BusConnectionTest {
protected:
    // The host's connection sends; a second connection plays the phone.
    asio::awaitable<void> connectBoth() {
        makeConnection();
        co_await connect();
        phone = co_await connectPeer("phone-1");
    }

    // Answers on the phone's side until the test ends; returns once the server knows the subscription.
    asio::awaitable<void> phoneServes(std::string subject, Responder responder) {
        const std::size_t from = logs.lines().size();
        helpers.push_back(std::make_unique<asio::cancellation_signal>());
        asio::co_spawn(io, serveLoop(phone, phone->subscribe(subject), std::move(responder)),
                       asio::bind_cancellation_slot(helpers.back()->slot(), asio::detached));
        co_await subscribed(*phone, std::move(subject), from);
    }

    // What the phone's waker answers, and what it was asked.
    struct WakeScript {
        std::string answer;
        bool awake = false;
        std::vector<nlohmann::json> bodies;
    };

    // Answers wake requests; the first one that brings the device online starts its RPC lane first.
    asio::awaitable<void> wakeResponder(BusStream<BusMessage> requests, WakeScript& script) {
        while (true) {
            const auto request = co_await requests.next();
            if (!request) co_return;
            script.bodies.push_back(nlohmann::json::parse(request->payload));
            EXPECT_EQ(request->header("X-From-Device"), "mac-1");
            EXPECT_EQ(request->header("X-Request-Id"), std::nullopt);
            if (!script.awake && script.answer.find("\"online\":true") != std::string::npos) {
                script.awake = true;
                co_await phoneServes("rpc.user-1.phone-1.>", echoHeaders);
            }
            co_await phone->reply(*request, script.answer);
        }
    }

    std::shared_ptr<BusConnection> phone;
};

TEST_F(BusRpcClientTest, CallStampsIdentityRequestIdAndSignerHeaders) {
    run([&]() -> asio::awaitable<void> {
        co_await connectBoth();
        co_await phoneServes("rpc.user-1.phone-1.>", echoHeaders);

        BusRpcClient plain(connection, BusClientType::host);
        auto reply = co_await plain.call("phone-1", "fs.read", "", headerLines("X-From-Device: spoofed\nX-Request-Id: R-1\nX-Custom: kept"),
                                         BusSeconds(5));
        auto seen = nlohmann::json::parse(reply.payload);
        EXPECT_EQ(seen["X-From-Device"], "mac-1");
        EXPECT_EQ(seen["X-From-Client-Type"], "host");
        EXPECT_EQ(seen["X-Request-Id"], "R-1");
        EXPECT_EQ(seen["X-Custom"], "kept");
        EXPECT_EQ(logs.withMessage("bus request start").back().at("requestId"), "R-1");

        reply = co_await plain.call("phone-1", "fs.read", "", std::nullopt, BusSeconds(5));
        seen = nlohmann::json::parse(reply.payload);
        const std::string generated = seen["X-Request-Id"];
        EXPECT_EQ(generated.size(), 36u);
        EXPECT_EQ(generated.find_first_of("abcdef"), std::string::npos);

        std::vector<std::string> signed_;
        BusRpcClient signing(connection, BusClientType::user,
                             [&signed_](std::string device, std::string method, std::string payload)
                                 -> asio::awaitable<std::optional<BusOutgoingHeaders>> {
                                 signed_.push_back(device + " " + method + " " + payload);
                                 co_return headerLines("X-Pairing-Sig: sig\nX-Request-Id: from-signer");
                             });
        reply = co_await signing.call("phone-1", "git.status", "body", std::nullopt, BusSeconds(5));
        seen = nlohmann::json::parse(reply.payload);
        EXPECT_EQ(seen["X-Pairing-Sig"], "sig");
        EXPECT_EQ(seen["X-Request-Id"], "from-signer");
        EXPECT_EQ(seen["X-From-Client-Type"], "user");
        EXPECT_EQ(signed_.size(), 1u);
        EXPECT_EQ(signed_.at(0), "phone-1 git.status body");
        // The log keeps the client's own identifier, not the signer's.
        EXPECT_EQ(logs.withMessage("bus request start").back().at("requestId").size(), 36u);
    });
}

TEST_F(BusRpcClientTest, CallWithWakeWakesTheDeviceAndCallsAgain) {
    run([&]() -> asio::awaitable<void> {
        co_await connectBoth();
        WakeScript script;
        script.answer = R"({"accepted":true,"online":true})";
        const std::size_t from = logs.lines().size();
        helpers.push_back(std::make_unique<asio::cancellation_signal>());
        asio::co_spawn(io, wakeResponder(phone->subscribe("wake.user-1.*"), script),
                       asio::bind_cancellation_slot(helpers.back()->slot(), asio::detached));
        co_await subscribed(*phone, "wake.user-1.*", from);
        BusRpcClient client(connection, BusClientType::host);
        // Budgets are read off the held clock: the first call spends none of it, however long it takes.
        platform::TimerClock::Hold hold;

        const auto reply = co_await client.callWithWake("phone-1", "fs.read", "", std::nullopt, BusSeconds(20));
        EXPECT_EQ(nlohmann::json::parse(reply.payload)["X-From-Device"], "mac-1");
        if (script.bodies.size() != 1u) throw std::runtime_error("expected one wake request");
        EXPECT_EQ(script.bodies[0]["eventHint"], "fs.read");
        EXPECT_EQ(script.bodies[0]["waitMs"].get<std::int64_t>(), 14000);

        // A device that stays asleep, a reply that does not decode, and too little budget to wake.
        const auto refusals = wakeRefusals();
        for (const auto& [answer, message] : refusals) {
            script.answer = answer;
            try {
                co_await client.callWithWake("phone-2", "fs.read", "", std::nullopt, BusSeconds(5));
                ADD_FAILURE() << "woke with " << answer;
            } catch (const BusError& error) {
                EXPECT_EQ(error, BusError::application(message, BusErrorCode::timeout));
            }
        }
        const auto wakesBefore = script.bodies.size();
        try {
            co_await client.callWithWake("phone-2", "fs.read", "", std::nullopt, BusSeconds(0.8));
            ADD_FAILURE() << "a call without responders succeeded";
        } catch (const BusError& error) {
            EXPECT_EQ(error.kind(), BusError::Kind::timeout);
        }
        EXPECT_EQ(script.bodies.size(), wakesBefore);
    });
}

TEST(BusRpcClientWake, PlanUsesSeventyAndEightyPercentWithCaps) {
    const auto early = BusRpcClient::wakePlan(BusSeconds(29.8));
    EXPECT_EQ(early.waitMs, 20860);
    EXPECT_NEAR(early.wakeTimeout.count(), 23.84, 1e-9);
    const auto capped = BusRpcClient::wakePlan(BusSeconds(59.9));
    EXPECT_EQ(capped.waitMs, 30000);
    EXPECT_EQ(capped.wakeTimeout.count(), 35.0);
}

TEST_F(BusRpcClientTest, DeviceEventsAndQueueItemsCarryIdentityAndEventIds) {
    run([&]() -> asio::awaitable<void> {
        co_await connectBoth();
        const std::string streamConfig = R"({"name":"DEVICE_QUEUE","subjects":["device.queue.>"],"storage":"memory"})";
        co_await phone->request("$JS.API.STREAM.CREATE.DEVICE_QUEUE", streamConfig, std::nullopt, BusSeconds(5));
        const std::size_t from = logs.lines().size();
        auto events = phone->subscribe("device.event.user-1.phone-1.>");
        auto queue = phone->subscribe("device.queue.user-1.phone-1.>");
        co_await subscribed(*phone, "device.event.user-1.phone-1.>", from);
        co_await subscribed(*phone, "device.queue.user-1.phone-1.>", from);
        BusRpcClient client(connection, BusClientType::host);

        co_await client.publishDeviceEvent("phone-1", "terminal.output", "bytes", headerLines("X-Offset: 3"));
        const auto event = co_await nextWithin(events);
        EXPECT_EQ(event->subject, "device.event.user-1.phone-1.terminal.output");
        EXPECT_EQ(event->header("X-Offset"), "3");
        EXPECT_EQ(event->header("X-From-Client-Type"), "host");

        std::set<std::string> ids;
        for (int i = 0; i < 2; ++i) ids.insert(client.enqueueDeviceQueue("phone-1", "fs.changed", "c", "same-key"));
        co_await client.enqueueDeviceQueueAcknowledged("phone-1", "fs.changed", "d", "k2", "EVENT-3");
        std::set<std::string> seen;
        for (int i = 0; i < 3; ++i) {
            const auto item = co_await nextWithin(queue);
            EXPECT_EQ(item->subject, "device.queue.user-1.phone-1.fs.changed");
            EXPECT_EQ(item->header("X-From-Device"), "mac-1");
            seen.insert(item->header("X-Event-Id").value_or(""));
        }
        EXPECT_EQ(ids.size(), 2u);
        ids.insert("EVENT-3");
        EXPECT_EQ(seen, ids);
    });
}

}  // namespace
}  // namespace tamzil::bus::testing
