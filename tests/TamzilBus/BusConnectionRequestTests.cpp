// BusConnection requests: outcomes, identifiers, shared deadlines, waits for the connection and failure streaks.
#include "tests/TamzilBus/BusConnectionTests.hpp"

#include "TamzilBus/BusHeader.hpp"

namespace tamzil::bus::testing {
namespace {

// Replies by the last token of the subject.
std::optional<Answer> service(const BusMessage& request) {
    const std::string name = request.subject.substr(request.subject.rfind('.') + 1);
    if (name == "echo") return Answer{"pong:" + request.payload, {}};
    if (name == "error")
        return Answer{"", {{std::string(BusHeader::error), "path escapes workspace root"}, {std::string(BusHeader::errorCode), "INVALID_ARGUMENT"}}};
    if (name == "empty") return Answer{"", {}};
    if (name == "codeonly") return Answer{"", {{std::string(BusHeader::errorCode), "NOT_FOUND"}, {std::string(BusHeader::error), ""}}};
    if (name == "headers") {
        std::string seen;
        for (const auto& [key, values] : request.natsHeaders.value_or(BusHeaderMap{})) seen += key + "=" + values.front() + ";";
        return Answer{seen, {}};
    }
    return std::nullopt;  // silent
}

struct Outcome {
    std::optional<std::string> payload;
    std::optional<BusError> error;
};

asio::awaitable<Outcome> attempt(BusConnection& connection, std::string subject, std::string payload, BusSeconds timeout,
                                 std::optional<std::string> requestId = std::nullopt,
                                 std::optional<BusOutgoingHeaders> headers = std::nullopt) {
    Outcome outcome;
    try {
        const BusMessage reply = co_await connection.request(std::move(subject), std::move(payload), std::move(headers), timeout,
                                                             std::move(requestId));
        outcome.payload = reply.payload;
    } catch (const BusError& error) {
        outcome.error = error;
    }
    co_return outcome;
}

// A request whose outcome lands in `outcome` and cancels `done`.
void spawnAttempt(asio::io_context& io, BusConnection& connection, std::string subject, BusSeconds timeout,
                  std::string requestId, std::shared_ptr<std::optional<Outcome>> outcome,
                  std::shared_ptr<asio::steady_timer> done) {
    asio::co_spawn(io, attempt(connection, std::move(subject), "", timeout, std::move(requestId)),
                   [outcome, done](std::exception_ptr, Outcome result) {
                       *outcome = std::move(result);
                       done->cancel();
                   });
}

// The outcome once it has come; throws when it does not come in time.
asio::awaitable<Outcome> outcomeOf(std::shared_ptr<std::optional<Outcome>> outcome, std::shared_ptr<asio::steady_timer> done) {
    if (!outcome->has_value()) {
        done->expires_after(30s);
        boost::system::error_code ignored;
        co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!outcome->has_value()) throw std::runtime_error("the request never ended");
    co_return std::move(**outcome);
}

// A request nobody answers, on the held clock: once it has gone out (its start line), the clock
// is stepped to its limit, so it meets its limit however long it took to go out.
asio::awaitable<Outcome> attemptToItsLimit(asio::io_context& io, BusConnection& connection, LogRecorder& logs,
                                           platform::TimerClock::Hold& hold, std::string subject, BusSeconds timeout,
                                           std::string requestId) {
    auto outcome = std::make_shared<std::optional<Outcome>>();
    auto done = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    spawnAttempt(io, connection, std::move(subject), timeout, requestId, outcome, done);
    co_await logs.waitFor("bus request start", [requestId](const LogLine& line) { return line.at("requestId") == requestId; });
    hold.advance(std::chrono::duration_cast<platform::TimerClock::duration>(timeout));
    co_return co_await outcomeOf(outcome, done);
}

// Requests kept going while the server comes and goes; they count what became of them.
struct OutageLoad {
    bool stop = false;
    int running = 0;
    int answered = 0;
    int failed = 0;
};

asio::awaitable<void> keepRequesting(BusConnection& connection, OutageLoad& load, int caller) {
    ++load.running;
    for (int call = 0; !load.stop; ++call) {
        const Outcome outcome = co_await attempt(connection, "svc.echo", std::to_string(caller) + "." + std::to_string(call),
                                                 BusSeconds(1));
        ++(outcome.payload ? load.answered : load.failed);
        if (!outcome.payload) co_await sleepFor(5ms);
    }
    --load.running;
}

asio::awaitable<void> requestOnce(BusConnection& connection, OutageLoad& load, int call) {
    ++load.running;
    const Outcome outcome = co_await attempt(connection, "svc.echo", "after." + std::to_string(call), BusSeconds(20));
    ++(outcome.payload == "pong:after." + std::to_string(call) ? load.answered : load.failed);
    --load.running;
}

// Under a steady load of requests, the server goes away and comes back twice; every request made
// once both ends are connected again is answered.
TEST_F(BusConnectionTest, EveryRequestMadeAfterAnOutageIsAnswered) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        serve("svc.echo", service);
        co_await connect();
        co_await subscribed(*connection, "svc.echo", 0);
        auto phone = co_await connectPeer("phone-1");
        OutageLoad background;
        for (int caller = 0; caller < 8; ++caller)
            asio::co_spawn(io, keepRequesting(*phone, background, caller), asio::detached);
        for (int round = 0; round < 2; ++round) {
            co_await sleepFor(100ms);
            const std::size_t from = logs.lines().size();
            auto hostStates = connection->stateStream();
            auto phoneStates = phone->stateStream();
            server.stop();
            co_await waitForState(hostStates, BusConnectionState::Kind::disconnected);
            co_await waitForState(phoneStates, BusConnectionState::Kind::disconnected);
            server.start();
            co_await waitForState(hostStates, BusConnectionState::Kind::connected);
            co_await waitForState(phoneStates, BusConnectionState::Kind::connected);
            co_await subscribed(*connection, "svc.echo", from);

            OutageLoad after;
            for (int call = 0; call < 50; ++call) asio::co_spawn(io, requestOnce(*phone, after, call), asio::detached);
            const auto until = std::chrono::steady_clock::now() + 30s;
            while ((after.running > 0 || after.answered + after.failed < 50) && std::chrono::steady_clock::now() < until)
                co_await sleepFor(5ms);
            EXPECT_EQ(after.answered, 50) << "round " << round << ": " << after.failed << " requests unanswered";
        }
        background.stop = true;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (background.running > 0 && std::chrono::steady_clock::now() < until) co_await sleepFor(5ms);
        EXPECT_GT(background.answered, 0);
    }, 150s);
}

TEST_F(BusConnectionTest, RequestOutcomesFollowTheReply) {
    struct Case {
        std::string subject;
        BusSeconds timeout;
        std::optional<std::string> payload;
        std::optional<BusError> error;
        std::string logMessage;
        std::string streak;
    };
    const std::vector<Case> cases = {
        {"svc.echo", BusSeconds(5), "pong:ping", std::nullopt, "bus request reply", "0"},
        {"svc.error", BusSeconds(5), std::nullopt, BusError::application("path escapes workspace root", BusErrorCode::invalidArgument),
         "bus request application error", "0"},
        {"svc.empty", BusSeconds(5), "", std::nullopt, "bus request reply", "0"},
        {"svc.codeonly", BusSeconds(5), "", std::nullopt, "bus request reply", "0"},
        {"svc.silent", BusSeconds(0.3), std::nullopt, BusError::timeout(), "bus request timed out", "1"},
        {"nobody.listens", BusSeconds(5), std::nullopt, BusError::noResponders(), "bus request no responders", "0"},
    };
    makeConnection();
    serve("svc.>", service);
    run([&]() -> asio::awaitable<void> {
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& testCase = cases[i];
            const std::string id = "case-" + std::to_string(i);
            const Outcome outcome = co_await attempt(*connection, testCase.subject, "ping", testCase.timeout, id);
            EXPECT_EQ(outcome.payload, testCase.payload) << testCase.subject;
            EXPECT_EQ(outcome.error, testCase.error) << testCase.subject;
            const LogLine line = co_await logs.waitFor(testCase.logMessage, [&](const LogLine& l) { return l.at("requestId") == id; });
            EXPECT_EQ(line.at("subject"), testCase.subject);
            EXPECT_EQ(line.at("generation"), "1");
            const BusConnectionDiagnostics diagnostics = co_await connection->diagnostics();
            EXPECT_EQ(std::to_string(diagnostics.transportFailureStreak), testCase.streak) << testCase.subject;
        }
        const auto applicationError = logs.withMessage("bus request application error");
        EXPECT_EQ(applicationError.at(0).at("error"), "INVALID_ARGUMENT: path escapes workspace root");
        const auto replies = logs.withMessage("bus request reply");
        EXPECT_EQ(replies.at(0).at("replyBytes"), "9");
        EXPECT_EQ(replies.at(1).at("replyBytes"), "0");
        const auto starts = logs.withMessage("bus request start");
        EXPECT_EQ(starts.at(0).at("attempt"), "1");
        EXPECT_EQ(starts.at(0).at("payloadBytes"), "4");
        EXPECT_EQ(starts.at(0).at("state"), "connected");

        // Too little budget: nothing goes out, nothing is logged.
        const Outcome tiny = co_await attempt(*connection, "svc.echo", "ping", BusSeconds(0.05), "tiny");
        EXPECT_EQ(tiny.error, BusError::timeout());
        for (const auto& line : logs.lines()) EXPECT_NE(line.at("requestId"), "tiny") << line.message;
    });
}

// Answers nothing until `count` requests wait at once, then answers them all.
asio::awaitable<void> answerWhenAllWait(std::shared_ptr<BusConnection> peer, BusStream<BusMessage> requests, std::size_t count) {
    std::vector<BusMessage> waiting;
    while (waiting.size() < count) {
        auto request = co_await requests.next();
        if (!request) co_return;
        waiting.push_back(std::move(*request));
    }
    for (const auto& request : waiting) co_await peer->reply(request, "pong:" + request.payload);
}

TEST_F(BusConnectionTest, RequestsInFlightHaveNoCapOfTheirOwn) {
    constexpr std::size_t count = 40;
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        co_await connect();
        auto peer = co_await connectPeer("peer-1");
        const std::size_t from = logs.lines().size();
        auto requests = peer->subscribe("crowd.>");
        co_await subscribed(*peer, "crowd.>", from);
        asio::co_spawn(io, answerWhenAllWait(peer, std::move(requests), count), asio::detached);

        auto answered = std::make_shared<std::vector<std::string>>();
        auto left = std::make_shared<std::size_t>(count);
        asio::steady_timer allDone(io, asio::steady_timer::time_point::max());
        for (std::size_t i = 0; i < count; ++i)
            asio::co_spawn(io, attempt(*connection, "crowd.item", std::to_string(i), BusSeconds(30)),
                           [answered, left, &allDone](std::exception_ptr, Outcome outcome) {
                               answered->push_back(outcome.payload.value_or("<failed>"));
                               if (--*left == 0) allDone.cancel();
                           });
        boost::system::error_code ignored;
        co_await allDone.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        EXPECT_EQ(answered->size(), count);
        for (const auto& payload : *answered) EXPECT_EQ(payload.rfind("pong:", 0), 0u) << payload;
    });
}

// The connection's requests share one deadline timer: a short deadline behind a long
// one still comes on time, and the long one neither comes early nor gets lost. The clock
// is held, so the limits pass only as the test steps it.
TEST_F(BusConnectionTest, EachRequestTimesOutAtItsOwnDeadline) {
    makeConnection();
    serve("svc.>", service);
    run([&]() -> asio::awaitable<void> {
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        platform::TimerClock::Hold hold;
        const std::function<bool(const LogLine&)> isLong = [](const LogLine& line) { return line.at("requestId") == "long"; };
        const std::function<bool(const LogLine&)> isShort = [](const LogLine& line) { return line.at("requestId") == "short"; };
        auto longOutcome = std::make_shared<std::optional<Outcome>>();
        auto longDone = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        spawnAttempt(io, *connection, "svc.silent", BusSeconds(2), "long", longOutcome, longDone);
        co_await logs.waitFor("bus request start", isLong);
        auto shortOutcome = std::make_shared<std::optional<Outcome>>();
        auto shortDone = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        spawnAttempt(io, *connection, "svc.silent", BusSeconds(0.3), "short", shortOutcome, shortDone);
        co_await logs.waitFor("bus request start", isShort);

        hold.advance(300ms);
        const Outcome shortEnded = co_await outcomeOf(shortOutcome, shortDone);
        EXPECT_EQ(shortEnded.error, BusError::timeout());
        // On time: the short one ended while the long one still waited.
        EXPECT_FALSE(longOutcome->has_value());
        const Outcome echoed = co_await attempt(*connection, "svc.echo", "ping", BusSeconds(30));
        EXPECT_EQ(echoed.payload, "pong:ping");
        EXPECT_FALSE(longOutcome->has_value());

        // The one timer went to the short deadline, then back to the long one's rest, never earlier.
        std::vector<platform::TimerClock::duration> limits;
        for (const auto& wait : hold.waits())
            if (wait.name == "bus request limit") limits.push_back(wait.length);
        EXPECT_EQ(limits, (std::vector<platform::TimerClock::duration>{2s, 300ms, 1700ms}));
        hold.advance(1700ms);
        const Outcome longEnded = co_await outcomeOf(longOutcome, longDone);
        EXPECT_EQ(longEnded.error, BusError::timeout());
    });
}

TEST_F(BusConnectionTest, RequestsWaitOnceForTheConnection) {
    makeConnection();
    serve("svc.>", service);
    run([&]() -> asio::awaitable<void> {
        // Held, the clock lets a wait for the connection end only when stepped or by the connection.
        platform::TimerClock::Hold hold;
        const Outcome immediate = co_await attempt(*connection, "svc.echo", "", BusSeconds(0.05), "early");
        EXPECT_EQ(immediate.error, BusError::notConnected());
        const LogLine refused = co_await logs.waitFor("bus request not connected");
        EXPECT_EQ(refused.level, BusLogLevel::warning);
        EXPECT_EQ(refused.at("attempt"), "1");
        EXPECT_EQ(refused.at("state"), "idle");

        auto waitedOutcome = std::make_shared<std::optional<Outcome>>();
        auto waitedDone = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        spawnAttempt(io, *connection, "svc.echo", BusSeconds(0.5), "waited", waitedOutcome, waitedDone);
        const platform::TimerClock::Wait wait = co_await waitBegun(hold, "bus connection wait", 1);
        // It waits its whole budget for the connection, and fails only once that has passed.
        EXPECT_EQ(wait.length, 500ms);
        EXPECT_FALSE(waitedOutcome->has_value());
        hold.advance(500ms);
        const Outcome waited = co_await outcomeOf(waitedOutcome, waitedDone);
        EXPECT_EQ(waited.error, BusError::notConnected());

        // The connection comes back while the request waits.
        connection->start();
        const Outcome later = co_await attempt(*connection, "svc.echo", "x", BusSeconds(10), "later");
        EXPECT_EQ(later.payload, "pong:x");
        const LogLine start = co_await logs.waitFor("bus request start", [](const LogLine& l) { return l.at("requestId") == "later"; });
        EXPECT_EQ(start.at("attempt"), "1");
        EXPECT_GT(std::stoll(start.at("timeoutMs")), 5000);
        EXPECT_LE(std::stoll(start.at("timeoutMs")), 10000);
    });
}

TEST_F(BusConnectionTest, RequestIdentifiersAndHeaders) {
    makeConnection();
    serve("svc.>", service);
    run([&]() -> asio::awaitable<void> {
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        const BusOutgoingHeaders headers = {
            {std::string(BusHeader::requestId), "xyz"}, {"bad name", "dropped"}, {"X-Ok", "1"}, {"X-Injected", "a\r\nX-From-Device: evil"}};
        const Outcome named = co_await attempt(*connection, "svc.headers", "", BusSeconds(5), "abc", headers);
        // The headers go out as given, minus those a header block cannot carry.
        EXPECT_EQ(named.payload, "X-Ok=1;X-Request-Id=xyz;");
        const LogLine reply = co_await logs.waitFor("bus request reply");
        EXPECT_EQ(reply.at("requestId"), "abc");

        const BusOutgoingHeaders onlyId = {{std::string(BusHeader::requestId), "xyz"}};
        const Outcome fromHeader = co_await attempt(*connection, "svc.echo", "", BusSeconds(5), std::nullopt, onlyId);
        EXPECT_TRUE(fromHeader.payload);
        EXPECT_EQ(logs.withMessage("bus request reply").at(1).at("requestId"), "xyz");

        const Outcome generated = co_await attempt(*connection, "svc.echo", "", BusSeconds(5));
        EXPECT_TRUE(generated.payload);
        const std::string id = logs.withMessage("bus request reply").at(2).at("requestId");
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;

        // reply() does nothing for a message without a reply subject.
        BusMessage plain;
        plain.subject = "svc.echo";
        co_await connection->reply(plain, "ignored");
        plain.replySubject = "";
        co_await connection->reply(plain, "ignored");
    });
}

TEST_F(BusConnectionTest, ThreeTransportFailuresInARowDropTheConnection) {
    makeConnection();
    serve("svc.>", service);
    run([&]() -> asio::awaitable<void> {
        auto states = connection->stateStream();
        co_await connect();
        co_await logs.waitFor("bus subscribe active");
        // The unanswered requests reach their limits as the test steps the held clock; the answered one ends by its reply.
        platform::TimerClock::Hold hold;
        int call = 0;
        // Two failures, a success, two failures: the success broke the run.
        for (const char* subject : {"svc.silent", "svc.silent", "svc.echo", "svc.silent", "svc.silent"}) {
            const std::string id = "call-" + std::to_string(++call);
            const bool answered = std::string(subject) == "svc.echo";
            Outcome outcome;
            if (answered)
                outcome = co_await attempt(*connection, subject, "", BusSeconds(30), id);
            else
                outcome = co_await attemptToItsLimit(io, *connection, logs, hold, subject, BusSeconds(0.3), id);
            EXPECT_EQ(outcome.payload.has_value(), answered) << subject;
            if (!answered) EXPECT_EQ(outcome.error, BusError::timeout()) << subject;
        }
        const BusConnectionDiagnostics afterFour = co_await connection->diagnostics();
        EXPECT_EQ(afterFour.generation, 1);
        EXPECT_EQ(afterFour.transportFailureStreak, 2);

        const Outcome third = co_await attemptToItsLimit(io, *connection, logs, hold, "svc.silent", BusSeconds(0.3), "call-6");
        EXPECT_EQ(third.error, BusError::timeout());
        const LogLine drop = co_await logs.waitFor("bus drop signaled");
        EXPECT_EQ(drop.at("reason"), "transportFailureStreak");
        EXPECT_EQ(drop.at("state"), "connected");
        co_await waitForState(states, BusConnectionState::Kind::disconnected);
        co_await waitForState(states, BusConnectionState::Kind::connected);
        const BusConnectionDiagnostics rebuilt = co_await connection->diagnostics();
        EXPECT_EQ(rebuilt.generation, 2);
        EXPECT_EQ(rebuilt.transportFailureStreak, 0);
    });
}

}  // namespace
}  // namespace tamzil::bus::testing
