// Subjects the server cannot read (too long for its command line, or holding a blank or a line break): refused unsent
// on every publish path, and the connection stays.
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/TamzilBus/BusConnectionTests.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tamzil::bus::testing {
namespace {

// A subject under "long." of exactly `bytes` bytes.
std::string longSubjectOf(std::size_t bytes) {
    std::string subject = "long.";
    subject.append(bytes - subject.size(), 'a');
    return subject;
}

// The bus error a call ends with; nothing when it succeeds.
asio::awaitable<std::optional<BusError>> busFailureOf(asio::awaitable<void> call) {
    try {
        co_await std::move(call);
    } catch (const BusError& error) {
        co_return error;
    }
    co_return std::nullopt;
}

asio::awaitable<void> requestDiscardingReply(std::shared_ptr<BusConnection> connection, std::string subject) {
    co_await connection->request(std::move(subject), "x", std::nullopt, BusSeconds(30));
}

asio::awaitable<BusRpcReply> streamSubjectEcho(std::string, std::string, BusRequestContext context) {
    co_return BusRpcReply{context.streamSubject.value_or("<none>"), {}};
}

// A 5,000-byte subject or reply would make the server end the connection ("maximum control
// line exceeded"): each path refuses it without sending, the lanes drop it with one warning
// and go on, no failure counts against the connection, and the next call is answered on it.
TEST_F(BusConnectionTest, ASubjectTheServerCannotReadIsRefusedUnsentOnEveryPathAndTheConnectionStays) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto frames = connection->subscribe("long.>");
        serve("answer.me", [](const BusMessage&) { return std::optional<Answer>(Answer{"pong", {}}); });
        co_await connect();
        co_await subscribed(*connection, "long.>", 0);
        co_await subscribed(*connection, "answer.me", 0);

        const std::string tooLong = longSubjectOf(5000);
        const BusOutgoingHeaders headers = {{std::string(BusHeader::eventId), "e1"}};
        BusMessage asked;
        asked.subject = "answer.me";
        asked.replySubject = tooLong;
        std::vector<std::pair<std::string, asio::awaitable<void>>> paths;
        paths.emplace_back("publish", connection->publish(tooLong, "x"));
        paths.emplace_back("publish with headers", connection->publish(tooLong, "x", headers));
        paths.emplace_back("reply", connection->reply(asked, "x"));
        paths.emplace_back("request", requestDiscardingReply(connection, tooLong));
        paths.emplace_back("awaited durable", connection->publishDurableAwaitingAck(tooLong, "x", std::nullopt, BusSeconds(30)));
        std::vector<std::pair<std::string, std::optional<BusError>>> calls;
        for (auto& [name, path] : paths) {
            auto failure = co_await busFailureOf(std::move(path));
            calls.emplace_back(name, std::move(failure));
        }
        for (const auto& [name, failure] : calls) {
            EXPECT_TRUE(failure) << name;
            if (!failure) continue;
            EXPECT_EQ(failure->kind(), BusError::Kind::invalidSubject) << name << ": " << failure->what();
            EXPECT_NE(failure->detail().find("subject too long"), std::string::npos) << name << ": " << failure->what();
        }

        // The longest subject whose command line ("PUB <subject> 1\r\n") the server reads goes;
        // one byte more is refused like the rest.
        const std::string longest = longSubjectOf(NatsClient::maxControlLineBytes - 8);
        EXPECT_EQ(NatsClient::controlLineBytes(longest, {}, 1, std::nullopt), NatsClient::maxControlLineBytes);
        connection->enqueueOrdered(tooLong, "dropped");
        connection->enqueueOrdered(longSubjectOf(longest.size() + 1), "dropped too");
        connection->enqueueOrdered(longest, "fits");
        connection->publishDurable(tooLong, "dropped");
        const auto arrived = co_await nextWithin(frames);
        EXPECT_EQ(arrived.value().payload, "fits");
        EXPECT_EQ(arrived.value().subject, longest);
        const auto durable = co_await logs.waitFor(BusConnection::durableFrameRefusedLine);
        EXPECT_EQ(durable.at("subjectBytes"), "5000");
        const auto ordered = logs.withMessage(BusConnection::orderedFrameRefusedLine);
        EXPECT_EQ(ordered.size(), 2u);
        if (ordered.size() != 2) throw std::runtime_error("not two ordered frames refused");
        EXPECT_EQ(ordered[0].at("subjectBytes"), "5000");
        EXPECT_EQ(ordered[1].at("subjectBytes"), std::to_string(longest.size() + 1));
        EXPECT_EQ(connection->orderedBacklogBytes(), 0u);

        const BusMessage answer = co_await connection->request("answer.me", "ping", std::nullopt, BusSeconds(30));
        EXPECT_EQ(answer.payload, "pong");
        const auto diagnostics = co_await connection->diagnostics();
        EXPECT_EQ(diagnostics.generation, 1) << "the connection was made again";
        EXPECT_EQ(diagnostics.state.kind(), BusConnectionState::Kind::connected);
        EXPECT_EQ(diagnostics.transportFailureStreak, 0);
        // The refused subject is logged cut short, with its length.
        for (const auto& failed : logs.withMessage("bus publish failed")) {
            EXPECT_EQ(failed.at("subjectBytes"), "5000");
            EXPECT_EQ(failed.at("subject"), tooLong.substr(0, 120) + "\u2026");
        }
        EXPECT_EQ(ordered[0].at("subject"), tooLong.substr(0, 120) + "\u2026");
    });
}

// nats-server splits a command line's arguments on blanks and tabs and ends it at its LF, and
// libnats ends a subject at a NUL: "bad.a b" would go to "bad.a" with the reply "b", and a line
// break would end the connection. Every path refuses such a subject (or reply) unsent, the lanes
// drop it with one warning, nothing reaches the subjects it would have been read as, and the
// connection serves on.
TEST_F(BusConnectionTest, ASubjectHoldingABlankOrALineBreakIsRefusedUnsentOnEveryPathAndTheConnectionStays) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto frames = connection->subscribe("bad.>");
        co_await connect();
        co_await subscribed(*connection, "bad.>", 0);

        const std::vector<std::string> unreadable = {"bad.a b", "bad.a\tb", "bad.a\nb", "bad.a\r\nPUB bad.b 0",
                                                     std::string("bad.a\0b", 7)};
        const BusOutgoingHeaders headers = {{std::string(BusHeader::eventId), "e1"}};
        for (const auto& subject : unreadable) {
            BusMessage asked;
            asked.subject = "bad.asked";
            asked.replySubject = subject;
            std::vector<std::pair<std::string, asio::awaitable<void>>> paths;
            paths.emplace_back("publish", connection->publish(subject, "x"));
            paths.emplace_back("publish with headers", connection->publish(subject, "x", headers));
            paths.emplace_back("reply", connection->reply(asked, "x"));
            paths.emplace_back("request", requestDiscardingReply(connection, subject));
            paths.emplace_back("awaited durable",
                               connection->publishDurableAwaitingAck(subject, "x", std::nullopt, BusSeconds(30)));
            for (auto& [name, path] : paths) {
                const auto failure = co_await busFailureOf(std::move(path));
                EXPECT_TRUE(failure) << name << " of " << subject;
                if (!failure) continue;
                EXPECT_EQ(failure->kind(), BusError::Kind::invalidSubject) << name << ": " << failure->what();
                EXPECT_NE(failure->detail().find("the server cannot read: a blank, tab, CR, LF or NUL at byte 5"),
                          std::string::npos)
                    << name << ": " << failure->what();
            }
            connection->enqueueOrdered(subject, "dropped");
            connection->publishDurable(subject, "dropped");
        }
        connection->enqueueOrdered("bad.ok", "fits");
        const auto arrived = co_await nextWithin(frames);
        EXPECT_EQ(arrived.value().subject, "bad.ok");
        EXPECT_EQ(arrived.value().payload, "fits");
        const auto allRefused = [&](const LogLine&) {
            return logs.withMessage(BusConnection::durableFrameRefusedLine).size() == unreadable.size();
        };
        co_await logs.waitFor(BusConnection::durableFrameRefusedLine, allRefused);
        const auto ordered = logs.withMessage(BusConnection::orderedFrameRefusedLine);
        EXPECT_EQ(ordered.size(), unreadable.size());
        if (ordered.empty()) throw std::runtime_error("no ordered frame refused");
        EXPECT_NE(ordered[0].at("error").find("the server cannot read"), std::string::npos) << ordered[0].at("error");

        const auto diagnostics = co_await connection->diagnostics();
        EXPECT_EQ(diagnostics.generation, 1) << "the connection was made again";
        EXPECT_EQ(diagnostics.state.kind(), BusConnectionState::Kind::connected);
        EXPECT_EQ(diagnostics.transportFailureStreak, 0);
    });
}

// A request whose stream subject could never be published to is refused before its handler,
// on the bus lanes and the loopback lane alike; one of the longest a caller may give passes.
TEST_F(BusConnectionTest, AStreamSubjectPastItsBoundIsRefusedBeforeTheHandler) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        const auto rpc = BusRpcServer::create(io.get_executor(), connection);
        co_await rpc->registerFamily("echo", streamSubjectEcho);
        co_await connect();
        const auto phone = co_await connectPeer("phone-1");
        co_await rpc->start();
        co_await subscribed(*connection, BusSubjects::rpcWildcard("user-1", "mac-1"), 0);

        const std::string longest = "device.event.user-1.phone-1." +
                                    std::string(BusSubjects::maxCallerSubjectBytes - 28, 's');
        EXPECT_EQ(longest.size(), BusSubjects::maxCallerSubjectBytes);
        const std::string tooLong = longest + "s";
        const std::string refusal =
            "X-Stream-Subject is longer than " + std::to_string(BusSubjects::maxCallerSubjectBytes) + " bytes";

        const std::string subject = BusSubjects::rpc("user-1", "mac-1", "echo.x");
        const BusOutgoingHeaders tooLongHeaders = {{std::string(BusHeader::streamSubject), tooLong}};
        std::optional<BusError> overBus;
        try {
            co_await phone->request(subject, "", tooLongHeaders, BusSeconds(30));
        } catch (const BusError& error) {
            overBus = error;
        }
        EXPECT_EQ(overBus, BusError::application(refusal, BusErrorCode::invalidArgument));

        const std::map<std::string, std::string> loopbackHeaders = {{std::string(BusHeader::streamSubject), tooLong}};
        std::optional<BusError> loopback;
        try {
            co_await rpc->serve("echo.x", "", loopbackHeaders, std::nullopt);
        } catch (const BusError& error) {
            loopback = error;
        }
        EXPECT_EQ(loopback, BusError::application(refusal, BusErrorCode::invalidArgument));

        const BusOutgoingHeaders longestHeaders = {{std::string(BusHeader::streamSubject), longest}};
        const BusMessage echoed =
            co_await phone->request(subject, "", longestHeaders, BusSeconds(30));
        EXPECT_EQ(echoed.payload, longest);
        co_await rpc->stop();
    });
}

// The one check every family asks of a caller's stream subject holds the bound too.
TEST(BusSubjectBoundTest, TheDeviceEventCheckRefusesAStreamSubjectPastItsBound) {
    const std::string prefix = "device.event.u.phone.";
    const std::string longest = prefix + std::string(BusSubjects::maxCallerSubjectBytes - prefix.size(), 't');
    EXPECT_TRUE(BusSubjects::isDeviceEventSubject(longest, "u"));
    EXPECT_FALSE(BusSubjects::isDeviceEventSubject(longest + "t", "u"));
    EXPECT_FALSE(BusSubjects::streamSubjectLengthRefusal(longest));
    EXPECT_FALSE(BusSubjects::streamSubjectLengthRefusal(std::nullopt));
    EXPECT_EQ(BusSubjects::streamSubjectLengthRefusal(longest + "t"), std::optional<std::string>("X-Stream-Subject is longer than 1024 bytes"));
    // Published as it stands, with headers, the longest stream subject stays within what the server reads.
    const NatsHeaders headers = {{"X-Event-Id", "e1"}};
    EXPECT_LT(NatsClient::controlLineBytes(longest, {}, 64u * 1024 * 1024, headers), NatsClient::maxControlLineBytes);
}

}  // namespace
}  // namespace tamzil::bus::testing
