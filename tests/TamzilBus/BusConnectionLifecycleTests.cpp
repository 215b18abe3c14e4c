// BusConnection's lifecycle (connect, restart, kick, stop) and the NATS client's lifetime against its loop.
#include "tests/TamzilBus/BusConnectionTests.hpp"

#include "TamzilBus/NatsClient.hpp"
#include "TamzilBus/NatsRuntime.hpp"
#include "TamzilBus/NatsSubscriptionReaper.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/detached.hpp>

namespace tamzil::bus::testing {
namespace {

constexpr const char* signedOut = "You're signed out. Sign in and try again.";
constexpr const char* unreachable = "Can't reach the server. Check your connection and try again.";

asio::awaitable<void> waitQuietly(BusConnection& connection) {
    try {
        co_await connection.waitUntilConnected();
    } catch (...) {
    }
}

TEST_F(BusConnectionTest, ConnectsWithTheTokenThroughIdleConnectingConnected) {
    auto config = configFor(server.token());
    config.userId = "user.with dots";
    makeConnection(std::move(config));
    run([&]() -> asio::awaitable<void> {
        auto states = connection->stateStream();
        auto requests = connection->subscribe("inbox.check");
        std::vector<BusConnectionState> seen;
        for (int i = 0; i < 3; ++i) {
            if (i == 1) connection->start();
            const auto state = co_await nextWithin(states);
            seen.push_back(state.value());
        }
        EXPECT_EQ(seen, (std::vector{BusConnectionState::idle(), BusConnectionState::connecting(), BusConnectionState::connected()}));

        const LogLine attempt = co_await logs.waitFor("bus connect attempt");
        EXPECT_EQ(attempt.level, BusLogLevel::info);
        EXPECT_EQ(attempt.at("attempt"), "1");
        EXPECT_EQ(attempt.at("forceRefresh"), "false");
        EXPECT_EQ(attempt.at("url"), server.url());
        EXPECT_EQ(attempt.at("deviceId"), "mac-1");
        EXPECT_EQ(attempt.at("generation"), "0");
        const LogLine connected = co_await logs.waitFor("bus connected");
        EXPECT_EQ(connected.at("generation"), "1");
        EXPECT_EQ(connected.at("inboxPrefix"), "_INBOX.user_with_dots");
        EXPECT_EQ(tokenRequests, std::vector<bool>{false});

        // Reply inboxes really live under the prefix.
        co_await logs.waitFor("bus subscribe active");
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                const auto request = co_await nextWithin(requests);
                co_await connection->reply(*request, request->replySubject.value_or(""));
            },
            asio::detached);
        const BusMessage reply = co_await connection->request("inbox.check", "", std::nullopt, BusSeconds(5));
        EXPECT_EQ(reply.payload.rfind("_INBOX.user_with_dots.", 0), 0u) << reply.payload;

        const BusConnectionDiagnostics diagnostics = co_await connection->diagnostics();
        EXPECT_EQ(diagnostics, (BusConnectionDiagnostics{BusConnectionState::connected(), 1, 0, false}));
        EXPECT_EQ(asMetadata(diagnostics),
                  (BusLogMetadata{{"state", "connected"}, {"generation", "1"}, {"transportFailureStreak", "0"}, {"stopped", "false"}}));

        co_await connection->stop();
        co_await waitForState(states, BusConnectionState::Kind::idle);
        const BusConnectionDiagnostics stopped = co_await connection->diagnostics();
        EXPECT_EQ(stopped, (BusConnectionDiagnostics{BusConnectionState::idle(), 1, 0, true}));
    });
}

TEST_F(BusConnectionTest, RefusedTokenFailsSignedOutAndBacksOffWithFreshTokens) {
    makeConnection(configFor("wrong-token"));
    run([&]() -> asio::awaitable<void> {
        auto states = connection->stateStream();
        connection->start();
        co_await waitForState(states, BusConnectionState::Kind::failed);
        const LogLine failed = co_await logs.waitFor("bus connect failed");
        EXPECT_EQ(failed.level, BusLogLevel::warning);
        EXPECT_EQ(failed.at("attempt"), "1");
        const BusConnectionState state = co_await connection->state();
        EXPECT_EQ(state.reason(), signedOut);

        // Failures in a row wait 2, 4, 8, 16 and then 30 seconds for good.
        const std::vector<std::string> schedule = {"2.0", "4.0", "8.0", "16.0", "30.0", "30.0", "30.0"};
        for (std::size_t i = 0; i < schedule.size(); ++i) {
            const LogLine backoff = co_await logs.waitFor(
                "bus reconnect backoff", [&](const LogLine& line) { return line.at("attempt") == std::to_string(i + 1); });
            EXPECT_EQ(backoff.at("seconds"), schedule[i]) << "after failure " << i + 1;
        }
        const LogLine second = co_await logs.waitFor(
            "bus connect attempt", [](const LogLine& line) { return line.at("attempt") == "2"; });
        EXPECT_EQ(second.at("forceRefresh"), "true");
        EXPECT_GE(tokenRequests.size(), 2u);
        EXPECT_FALSE(tokenRequests.front());
        EXPECT_TRUE(tokenRequests.at(1));

        co_await connection->stop();
        const BusConnectionDiagnostics diagnostics = co_await connection->diagnostics();
        EXPECT_EQ(diagnostics, (BusConnectionDiagnostics{BusConnectionState::idle(), 0, 0, true}));
    });
}

TEST_F(BusConnectionTest, OtherConnectFailuresReadCantReachTheServer) {
    struct Case {
        std::string name;
        std::function<void(BusConnectionConfig&)> change;
        std::string errorPart;
    };
    const std::vector<Case> cases = {
        {"closed port", [](BusConnectionConfig& config) { config.url = "nats://127.0.0.1:1"; }, ""},
        {"websocket url", [&](BusConnectionConfig& config) { config.url = "wss://127.0.0.1:" + std::to_string(server.port()); },
         "websocket"},
        {"token provider failure",
         [](BusConnectionConfig& config) {
             config.tokenProvider = [](bool) -> asio::awaitable<std::string> {
                 throw std::runtime_error("keychain locked");
                 co_return "";
             };
         },
         "keychain locked"},
    };
    for (const auto& testCase : cases) {
        auto config = configFor(server.token());
        testCase.change(config);
        makeConnection(std::move(config));
        const std::size_t from = logs.lines().size();
        run([&]() -> asio::awaitable<void> {
            connection->start();
            const LogLine failed = co_await logs.waitFor("bus connect failed", {}, from);
            EXPECT_NE(failed.at("error").find(testCase.errorPart), std::string::npos) << testCase.name << ": " << failed.at("error");
            const BusConnectionState state = co_await connection->state();
            EXPECT_EQ(state, BusConnectionState::failed(unreachable)) << testCase.name;
        });
    }
}

TEST_F(BusConnectionTest, ServerRestartReconnectsAndDeliversOrderedFramesOnceInOrder) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto states = connection->stateStream();
        auto frames = connection->subscribe("terminal.out");
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        connection->enqueueOrdered("terminal.out", "before");
        const auto before = co_await nextWithin(frames);
        EXPECT_EQ(before.value().payload, "before");

        server.stop();
        co_await waitForState(states, BusConnectionState::Kind::disconnected);
        const LogLine disconnected = co_await logs.waitFor("bus disconnected");
        EXPECT_EQ(disconnected.at("generation"), "1");
        for (const char* frame : {"A", "B", "C"}) connection->enqueueOrdered("terminal.out", frame);

        server.start();
        co_await waitForState(states, BusConnectionState::Kind::connected);
        const BusConnectionDiagnostics reconnected = co_await connection->diagnostics();
        EXPECT_EQ(reconnected.generation, 2);
        co_await logs.waitFor("bus connected", [](const LogLine& line) { return line.at("generation") == "2"; });
        for (const char* expected : {"A", "B", "C"}) {
            const auto frame = co_await nextWithin(frames);
            EXPECT_EQ(frame.value().payload, expected);
        }
        // Nothing arrives twice: the next frame is the marker.
        connection->enqueueOrdered("terminal.out", "marker");
        const auto marker = co_await nextWithin(frames);
        EXPECT_EQ(marker.value().payload, "marker");
    });
}

TEST_F(BusConnectionTest, AProducerWaitsWhileOrderedFramesBackUpAndResumesWhenTheyLeave) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto states = connection->stateStream();
        auto frames = connection->subscribe("agent.out");
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        EXPECT_FALSE(connection->deferWhileOrderedBacklogged([] { ADD_FAILURE() << "resumed without waiting"; }));

        server.stop();
        co_await waitForState(states, BusConnectionState::Kind::disconnected);
        const std::string payload(512 * 1024, 'x');
        constexpr int queued = 10;  // 5 MiB: past the high mark
        for (int index = 0; index < queued; ++index) connection->enqueueOrdered("agent.out", payload);
        auto [resumed, resume] = BusStream<int>::make(co_await asio::this_coro::executor);
        EXPECT_TRUE(connection->deferWhileOrderedBacklogged([resume = resume] { resume.yield(1); }));

        server.start();
        EXPECT_EQ(co_await nextWithin(resumed), 1);
        for (int index = 0; index < queued; ++index) EXPECT_EQ((co_await nextWithin(frames)).value().payload.size(), payload.size());
        EXPECT_FALSE(connection->deferWhileOrderedBacklogged([] { ADD_FAILURE() << "resumed without waiting"; }));
    });
}

// Tiny frames weigh their slots too: far fewer bytes than the high mark hold the producer back
// once their count passes it.
TEST_F(BusConnectionTest, ManyTinyOrderedFramesHoldTheProducerBackByTheirCount) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto states = connection->stateStream();
        auto frames = connection->subscribe("agent.out");
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        server.stop();
        co_await waitForState(states, BusConnectionState::Kind::disconnected);
        const std::string subject = "agent.out";
        const std::string payload = "x";
        const std::size_t weight = subject.size() + payload.size() + BusConnection::orderedFrameCost;
        const std::size_t queued = BusConnection::orderedBacklogHighBytes / weight + 1;
        EXPECT_LT(queued * (subject.size() + payload.size()), BusConnection::orderedBacklogHighBytes / 8);
        for (std::size_t index = 0; index < queued; ++index) connection->enqueueOrdered(subject, payload);
        EXPECT_EQ(connection->orderedBacklogBytes(), queued * weight);
        auto [resumed, resume] = BusStream<int>::make(co_await asio::this_coro::executor);
        EXPECT_TRUE(connection->deferWhileOrderedBacklogged([resume = resume] { resume.yield(1); }));

        server.start();
        EXPECT_EQ(co_await nextWithin(resumed), 1);
        std::size_t arrived = 0;
        while (arrived < queued && (co_await nextWithin(frames)).has_value()) ++arrived;
        EXPECT_EQ(arrived, queued);
        EXPECT_EQ(connection->orderedBacklogBytes(), 0u);
    });
}

TEST_F(BusConnectionTest, AProducerHeldForAConnectionThatStopsIsResumed) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto states = connection->stateStream();
        co_await connect();
        server.stop();
        co_await waitForState(states, BusConnectionState::Kind::disconnected);
        const std::string payload(512 * 1024, 'x');
        for (int index = 0; index < 10; ++index) connection->enqueueOrdered("agent.out", payload);
        auto [resumed, resume] = BusStream<int>::make(co_await asio::this_coro::executor);
        EXPECT_TRUE(connection->deferWhileOrderedBacklogged([resume = resume] { resume.yield(1); }));
        co_await connection->stop();
        EXPECT_EQ(co_await nextWithin(resumed), 1);
    });
}

TEST_F(BusConnectionTest, KickStartsAStoppedLoopAndForcesAReconnectWhenConnected) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        // How long a connection lasted is read off the held clock: only the test's steps count.
        platform::TimerClock::Hold hold;
        auto states = connection->stateStream();
        connection->kick("system-wake");
        const LogLine starting = co_await logs.waitFor("bus kick — loop not running, starting");
        EXPECT_EQ(starting.at("reason"), "system-wake");
        co_await waitForState(states, BusConnectionState::Kind::connected);

        connection->kick("apns-wake");
        co_await waitForState(states, BusConnectionState::Kind::disconnected);
        const LogLine forcing = co_await logs.waitFor("bus kick — forcing reconnect off a possibly-dead socket");
        EXPECT_EQ(forcing.at("reason"), "apns-wake");
        EXPECT_EQ(forcing.at("deviceId"), "mac-1");
        const LogLine dropSignaled = co_await logs.waitFor("bus drop signaled");
        EXPECT_EQ(dropSignaled.at("reason"), "apns-wake");
        co_await waitForState(states, BusConnectionState::Kind::connected);
        const BusConnectionDiagnostics second = co_await connection->diagnostics();
        EXPECT_EQ(second.generation, 2);
        // The dropped connection lasted under five seconds: longer back-off, fresh token.
        const LogLine backoff = co_await logs.waitFor("bus reconnect backoff");
        EXPECT_EQ(backoff.at("seconds"), "2.0");
        const LogLine again = co_await logs.waitFor("bus connect attempt", [](const LogLine& l) { return l.at("attempt") == "2"; });
        EXPECT_EQ(again.at("forceRefresh"), "true");
        // A drop signalled for the first connection no longer counts.
        connection->signalDrop("disconnected", 1);
        const LogLine stale = co_await logs.waitFor("stale drop signal ignored");
        EXPECT_EQ(stale.at("signalGeneration"), "1");
        EXPECT_EQ(stale.at("currentGeneration"), "2");
        const BusConnectionState stillUp = co_await connection->state();
        EXPECT_EQ(stillUp, BusConnectionState::connected());

        // Five seconds on, the connection counts as long-lived: the shortest back-off, no fresh token.
        hold.advance(5s);
        const std::size_t beforeLongDrop = logs.lines().size();
        connection->kick("wifi-change");
        co_await waitForState(states, BusConnectionState::Kind::disconnected);
        const LogLine shortBackoff = co_await logs.waitFor("bus reconnect backoff", {}, beforeLongDrop);
        EXPECT_EQ(shortBackoff.at("seconds"), "1.0");
        const LogLine sameToken = co_await logs.waitFor("bus connect attempt", {}, beforeLongDrop);
        EXPECT_EQ(sameToken.at("attempt"), "1");
        EXPECT_EQ(sameToken.at("forceRefresh"), "false");
        co_await waitForState(states, BusConnectionState::Kind::connected);

        co_await connection->stop();
        connection->kick("network");
        co_await logs.waitFor("bus kick — loop not running, starting",
                              [](const LogLine& line) { return line.at("reason") == "network"; });
        co_await waitForState(states, BusConnectionState::Kind::connected);
        const BusConnectionDiagnostics fourth = co_await connection->diagnostics();
        EXPECT_EQ(fourth.generation, 4);
    });
}

TEST_F(BusConnectionTest, WaitsAndProbesAnswerForTheConnection) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        const bool immediately = co_await connection->waitUntilConnected(BusSeconds(0));
        const bool shortly = co_await connection->waitUntilConnected(BusSeconds(0.05));
        const bool probed = co_await connection->probe(BusSeconds(1));
        EXPECT_FALSE(immediately);
        EXPECT_FALSE(shortly);
        EXPECT_FALSE(probed);
        EXPECT_TRUE(logs.withMessage("bus probe").empty());
        // A cancelled wait returns promptly.
        const auto raced = co_await (waitQuietly(*connection) || sleepFor(20ms));
        EXPECT_EQ(raced.index(), 1u);

        // stop releases a waiter on a connection that never connected.
        bool released = false;
        asio::steady_timer waiterDone(co_await asio::this_coro::executor, 30s);
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                co_await connection->waitUntilConnected();
                released = true;
                waiterDone.cancel();
            },
            asio::detached);
        co_await sleepFor(10ms);  // lets the waiter take its place before the stop
        co_await connection->stop();
        boost::system::error_code ignored;
        co_await waiterDone.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        EXPECT_TRUE(released);
        const BusConnectionDiagnostics idle = co_await connection->diagnostics();
        EXPECT_EQ(idle, (BusConnectionDiagnostics{BusConnectionState::idle(), 0, 0, true}));

        co_await connect();
        const bool connectedNow = co_await connection->waitUntilConnected(BusSeconds(0));
        EXPECT_TRUE(connectedNow);
        // One timed-out request raises the streak; a good probe clears it.
        auto silent = connection->subscribe("silent.service");
        co_await logs.waitFor("bus subscribe active");
        try {
            co_await connection->request("silent.service", "", std::nullopt, BusSeconds(0.3));
        } catch (const BusError&) {
        }
        const BusConnectionDiagnostics afterTimeout = co_await connection->diagnostics();
        EXPECT_EQ(afterTimeout.transportFailureStreak, 1);
        const bool alive = co_await connection->probe(BusSeconds(5));
        EXPECT_TRUE(alive);
        const LogLine probe = co_await logs.waitFor("bus probe");
        EXPECT_EQ(probe.level, BusLogLevel::debug);
        EXPECT_EQ(probe.at("alive"), "true");
        const BusConnectionDiagnostics afterProbe = co_await connection->diagnostics();
        EXPECT_EQ(afterProbe.transportFailureStreak, 0);
    });
}

TEST_F(BusConnectionTest, TokenThatArrivesAfterStopLeavesNoConnection) {
    auto config = configFor(server.token());
    config.tokenProvider = [this](bool) -> asio::awaitable<std::string> {
        // Ignores cancellation, like a token request already on the wire.
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return server.token();
    };
    makeConnection(std::move(config));
    run([&]() -> asio::awaitable<void> {
        connection->start();
        co_await logs.waitFor("bus connect attempt");
        co_await connection->stop();
        co_await sleepFor(400ms);
        EXPECT_TRUE(logs.withMessage("bus connected").empty());
        const BusConnectionDiagnostics idle = co_await connection->diagnostics();
        EXPECT_EQ(idle, (BusConnectionDiagnostics{BusConnectionState::idle(), 0, 0, true}));
    });
}

}  // namespace
namespace {

// Runs the loop's handlers one by one until the flag is set, for at most 30 s.
void runLoopUntil(asio::io_context& loop, const bool& flag) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!flag && std::chrono::steady_clock::now() < until) loop.run_one_for(100ms);
}

// A client and a request to a responder that never answers: the request's deadline stays
// armed and its wait stays open while the loop runs.
struct UnansweredRequest {
    std::shared_ptr<NatsClient> client;
    std::shared_ptr<NatsSubscription> silent;
    bool waiting = false;

    // Runs the loop until the request waits for its reply.
    void start(asio::io_context& loop, const tamzil::testing::NatsTestServer& server) {
        asio::co_spawn(loop, run(server.url(), server.token()), asio::detached);
        runLoopUntil(loop, waiting);
    }

    asio::awaitable<void> run(std::string url, std::string token) {
        NatsClientOptions options;
        options.url = std::move(url);
        options.token = std::move(token);
        options.inboxPrefix = "_INBOX.lifetime";
        client = co_await NatsClient::connect(options);
        silent = client->subscribe(co_await asio::this_coro::executor, "silent", std::nullopt);
        co_await client->flush();
        // Set in the handler that goes on into the request: the loop runs it to the reply's wait.
        waiting = true;
        co_await client->request("silent", "", std::nullopt, std::chrono::seconds(30));
    }
};

}  // namespace

// A client may outlive the loop it was made on (its last owner can be a closing on
// another thread): ending it then must not touch the loop's timers.
TEST(NatsClientLifetimeTest, AClientThatOutlivesItsLoopEndsWithoutTouchingIt) {
    tamzil::testing::NatsTestServer server;
    UnansweredRequest request;
    {
        asio::io_context loop;
        request.start(loop, server);
        request.silent.reset();
    }
    ASSERT_TRUE(request.waiting);
    ASSERT_NE(request.client, nullptr);
    request.client.reset();
}

// The other order: the client goes first, and the loop's end then destroys the request
// still waiting for its reply.
TEST(NatsClientLifetimeTest, ARequestThatOutlivesItsClientEndsWithTheLoopWithoutTouchingIt) {
    tamzil::testing::NatsTestServer server;
    asio::io_context loop;
    UnansweredRequest request;
    request.start(loop, server);
    ASSERT_TRUE(request.waiting);
    ASSERT_NE(request.client, nullptr);
    request.silent.reset();
    request.client.reset();
}

namespace {

// Sets its promise when the last copy of a call's result is let go of.
struct BlockingResultEnd {
    std::promise<void> ended;
    ~BlockingResultEnd() { ended.set_value(); }
};

// A call that holds its pool thread until released, then hands back its result.
struct HeldBlockingCall {
    std::promise<void>* started;
    std::shared_future<void> gate;
    std::shared_ptr<BlockingResultEnd> held;

    std::shared_ptr<BlockingResultEnd> operator()() {
        started->set_value();
        gate.wait();
        return std::move(held);
    }
};

asio::awaitable<void> awaitHeldBlockingCall(HeldBlockingCall call) { co_await NatsRuntime::runBlocking(std::move(call)); }

}  // namespace

// A blocking call can outlast the loop that awaits it (a connect stuck on a server
// that does not answer): once the loop is gone its end must touch nothing of it.
TEST(NatsClientLifetimeTest, ABlockingCallThatOutlastsItsLoopLetsGoOfTheLoopWhenItEnds) {
    auto result = std::make_shared<BlockingResultEnd>();
    auto resultGone = result->ended.get_future();
    std::promise<void> release;
    std::promise<void> running;
    {
        asio::io_context loop;
        // On a strand, as the bus connection awaits its calls.
        asio::co_spawn(asio::make_strand(loop), awaitHeldBlockingCall({&running, release.get_future().share(), std::move(result)}),
                       asio::detached);
        loop.run_one();
        ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    release.set_value();
    // The call's result is let go of last, after the call's end handled the gone loop.
    EXPECT_EQ(resultGone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

namespace {

// One loopback connection answered like a NATS server (INFO, then PONG to the client's PING),
// held open until the client closes it. The greeting (INFO) waits for greet(), so the test
// decides what has happened before the client's connect can end.
class HandshakeOnlyServer {
public:
    HandshakeOnlyServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        serving_ = std::thread([this] { closedByClient_.set_value(serve()); });
    }
    ~HandshakeOnlyServer() {
        greet();
        ::shutdown(listener_, SHUT_RDWR);
        serving_.join();
        ::close(listener_);
    }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    // Lets the greeting go to the client once it has connected.
    void greet() {
        std::call_once(greeted_, [this] { greeting_.set_value(); });
    }
    // True once the client has closed the connection it made; false if it still stood after 30 s.
    bool closedByClient() { return closedByClient_.get_future().get(); }

private:
    bool serve() {
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return false;
        greeting_.get_future().wait();
        const std::string info = "INFO {\"server_id\":\"handshake-only\",\"version\":\"2.9.10\",\"proto\":1,"
                                 "\"max_payload\":1048576,\"headers\":true}\r\n";
        ::send(peer, info.data(), info.size(), MSG_NOSIGNAL);
        std::string seen;
        bool ponged = false;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            pollfd readable{peer, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            char bytes[4096];
            const auto count = ::read(peer, bytes, sizeof(bytes));
            if (count <= 0) {
                ::close(peer);
                return count == 0;
            }
            seen.append(bytes, static_cast<std::size_t>(count));
            if (!ponged && seen.find("PING\r\n") != std::string::npos) {
                ::send(peer, "PONG\r\n", 6, MSG_NOSIGNAL);
                ponged = true;
            }
        }
        ::close(peer);
        return false;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::promise<bool> closedByClient_;
    std::promise<void> greeting_;
    std::once_flag greeted_;
    std::thread serving_;
};

asio::awaitable<void> connectInto(NatsClientOptions options, std::shared_ptr<std::shared_ptr<NatsClient>> made) {
    *made = co_await NatsClient::connect(std::move(options));
}

}  // namespace

// A connect on the pool can end after the loop that awaits it: the connection it made then has
// nobody to take it, and is closed rather than left open on the server.
TEST(NatsClientLifetimeTest, AConnectionMadeAfterItsLoopEndedIsClosed) {
    HandshakeOnlyServer server;
    NatsClientOptions options;
    options.url = server.url();
    options.inboxPrefix = "_INBOX.orphan";
    auto made = std::make_shared<std::shared_ptr<NatsClient>>();
    {
        asio::io_context loop;
        asio::co_spawn(loop, connectInto(options, made), asio::detached);
        // Up to the connect's hand-off to the pool; the loop is never run again.
        loop.poll();
    }
    // Only now can the connect end: its answer cannot reach the loop while the loop still ran.
    // (Should this thread stall past the client's own connect limit, no connection is made
    // and none stays open either.)
    server.greet();
    EXPECT_TRUE(server.closedByClient()) << "the connection made for the ended loop stayed open";
    EXPECT_EQ(*made, nullptr);
}

namespace {

NatsClientOptions floodOptions(const tamzil::testing::NatsTestServer& server, std::string inboxPrefix) {
    NatsClientOptions options;
    options.url = server.url();
    options.token = server.token();
    options.inboxPrefix = std::move(inboxPrefix);
    return options;
}

// Publishes small messages on "flood" from a thread of its own until stopped.
class Flood {
public:
    explicit Flood(std::shared_ptr<NatsClient> publisher)
        : publisher_(std::move(publisher)), thread_([this] { pour(); }) {}
    ~Flood() {
        flowing_ = false;
        thread_.join();
    }

private:
    void pour() {
        const std::string payload(512, 'x');
        try {
            while (flowing_) {
                for (int i = 0; i < 32; ++i) publisher_->publish("flood", payload, std::nullopt);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        } catch (const NatsError&) {
        }
    }

    std::shared_ptr<NatsClient> publisher_;
    std::atomic<bool> flowing_{true};
    std::thread thread_;
};

}  // namespace

// The client's reader finds a subscription for an incoming message without holding it: a
// subscription freed while one of its messages is read would crash the process. Here they come
// and go while messages pour in, and the last outlives its client.
TEST(NatsClientLifetimeTest, SubscriptionsEndedWhileTheirMessagesArriveLeaveTheReaderSound) {
    tamzil::testing::NatsTestServer server;
    asio::io_context loop;
    constexpr int rounds = 40;
    int delivered = 0;
    std::shared_ptr<NatsClient> subscriber;
    std::shared_ptr<NatsSubscription> last;
    std::unique_ptr<Flood> flood;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            flood = std::make_unique<Flood>(co_await NatsClient::connect(floodOptions(server, "_INBOX.pour")));
            subscriber = co_await NatsClient::connect(floodOptions(server, "_INBOX.drink"));
            const auto executor = co_await asio::this_coro::executor;
            for (int round = 0; round < rounds; ++round) {
                last = subscriber->subscribe(executor, "flood", std::nullopt);
                if ((co_await last->next()).kind == NatsSubscriptionEvent::Kind::message) ++delivered;
            }
        },
        [&loop](std::exception_ptr error) {
            loop.stop();
            if (error) std::rethrow_exception(error);
        });
    // The last subscription's deliveries keep the loop busy: it stops when the rounds end.
    loop.run_for(std::chrono::seconds(60));
    EXPECT_EQ(delivered, rounds);
    subscriber.reset();
    last.reset();
    flood.reset();
}

// Ending a subscription never waits for the server: with the server stopped, the round trip
// that frees it goes unanswered on the blocking pool, and the client's close frees it instead
// (a subscription never freed would show as a leak when this program ends). The round trip's
// limit here is longer than the test waits for either end, so an end that waited would fail it.
TEST(NatsClientLifetimeTest, EndingASubscriptionNeverWaitsForAStalledServer) {
    tamzil::testing::NatsTestServer server;
    asio::io_context loop;
    std::shared_ptr<NatsClient> client;
    std::shared_ptr<NatsSubscription> subscription;
    bool subscribed = false;
    NatsClientOptions options = floodOptions(server, "_INBOX.stalled");
    options.subscriptionRoundTripLimit = std::chrono::minutes(5);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            client = co_await NatsClient::connect(options);
            subscription = client->subscribe(co_await asio::this_coro::executor, "quiet", std::nullopt);
            co_await client->flush();
            subscribed = true;
        },
        asio::detached);
    runLoopUntil(loop, subscribed);
    ASSERT_TRUE(subscribed);
    ::kill(server.pid(), SIGSTOP);
    auto subscriptionEnded = std::async(std::launch::async, [&] { subscription.reset(); });
    const bool endedWhileStalled = subscriptionEnded.wait_for(30s) == std::future_status::ready;
    // The round trip under way (or still to begin) is ended by the close, which frees what it held.
    std::future<void> clientEnded;
    bool closedWhileStalled = false;
    if (endedWhileStalled) {
        clientEnded = std::async(std::launch::async, [&] { client.reset(); });
        closedWhileStalled = clientEnded.wait_for(30s) == std::future_status::ready;
    }
    ::kill(server.pid(), SIGCONT);
    EXPECT_TRUE(endedWhileStalled) << "ending the subscription waited for the stalled server";
    EXPECT_TRUE(closedWhileStalled) << "closing the client waited for the stalled server";
    subscriptionEnded.wait();
    if (clientEnded.valid()) clientEnded.wait();
    client.reset();
}

}  // namespace tamzil::bus::testing
