// The event sink: numbering, the single done frame, its subject, the turn's sleep hold and live-turn entry.
#include "Tamzil_Host/Agents/Turns/NatsAgentEventSink.hpp"
#include "tests/Tamzil_Host/Agents/Turns/AgentTurnsTestSupport.hpp"

#include <map>

namespace tamzil::agents::turn_tests {

namespace {

class NatsAgentEventSinkTest : public AgentTurnsBusTest {
protected:
    AgentFramesLane lane{logger};
    NatsAgentEventSink::Dependencies deps{lane, liveTurns, sleepAssertion};

    std::shared_ptr<NatsAgentEventSink> makeSink(const std::string& turnId, std::optional<std::string> path = {}) {
        return std::make_shared<NatsAgentEventSink>(v1::agent::AGENT_KIND_CODEX, turnId, "user-1", std::move(path), deps);
    }
};

TEST_F(NatsAgentEventSinkTest, EventsAndOneDoneAreNumberedFromOneOnTheSinksSubject) {
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto frames = co_await connectWithFrames();
        lane.attach(connection, "user-1");
        liveTurns.record("a.b c", "/work/repo");
        auto sink = makeSink("a.b c", "/work/repo");
        EXPECT_TRUE(liveTurns.isOpen("a.b c"));
        EXPECT_EQ(sleepAssertion.holds().size(), 1u);
        sink->emit("a.b c", R"({"n":1})");
        sink->emit("given", R"({"n":2})");
        sink->emit("a.b c", R"({"n":3})");
        sink->done("a.b c", 0, "", "session-9");
        sink->done("a.b c", 1, "again", "");
        sink->emit("a.b c", R"({"late":true})");
        EXPECT_FALSE(liveTurns.directory("a.b c"));
        EXPECT_FALSE(liveTurns.isOpen("a.b c"));
        EXPECT_TRUE(sleepAssertion.holds().empty());

        // The sentinel shows nothing followed the done frame.
        auto sentinel = makeSink("a.b c");
        sentinel->done("sentinel", 5, "", "");
        const auto received = co_await receive(frames, 5);
        for (const auto& [subject, envelope] : received) EXPECT_EQ(subject, "agent.frames.user-1.a_b_c");
        std::vector<std::uint64_t> seqs;
        for (const auto& item : received) seqs.push_back(item.second.seq());
        EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 1}));
        EXPECT_EQ(received[1].second.turn_id(), "given");
        EXPECT_EQ(received[2].second.event().payload(), R"({"n":3})");
        EXPECT_EQ(received[0].second.kind(), v1::agent::AGENT_TURN_EVENT);
        EXPECT_EQ(received[0].second.agent(), v1::agent::AGENT_KIND_CODEX);
        const auto& done = received[3].second;
        EXPECT_EQ(done.kind(), v1::agent::AGENT_TURN_DONE);
        EXPECT_EQ(done.done().exit_code(), 0);
        EXPECT_EQ(done.done().session_id(), "session-9");
        EXPECT_EQ(received[4].second.turn_id(), "sentinel");
    });
}

// An event (or a done frame) more than the server takes reaches the phone in a short form,
// and neither the turn nor any other stream on the connection stops behind it.
TEST_F(NatsAgentEventSinkTest, AFrameTooLargeForTheBusArrivesShortenedAndTheTurnGoesOn) {
    server.stop();
    server.setMaxPayload(64 * 1024);
    server.start();
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto frames = co_await connectWithFrames();
        auto terminal = connection->subscribe("terminal.output");
        co_await subscribed(*connection, "terminal.output", 0);
        lane.attach(connection, "user-1");
        auto sink = makeSink("turn-big");
        sink->emit("turn-big", R"({"n":1})");
        sink->emit("turn-big", R"({"blob":")" + std::string(100 * 1024, 'x') + R"("})");
        connection->enqueueOrdered("terminal.output", "still streaming");
        sink->emit("turn-big", R"({"n":3})");
        sink->done("turn-big", 130, "", "");
        auto failing = makeSink("turn-failing");
        failing->done("turn-failing", 1, std::string(100 * 1024, 'e'), "session-2");

        const auto received = co_await receive(frames, 5);
        std::vector<std::uint64_t> seqs;
        for (const auto& item : received) seqs.push_back(item.second.seq());
        EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 1}));
        const auto notice = nlohmann::json::parse(received[1].second.event().payload());
        EXPECT_EQ(notice.at("type"), "__error__");
        EXPECT_NE(notice.at("message").get<std::string>().find("too large"), std::string::npos);
        EXPECT_EQ(received[1].second.turn_id(), "turn-big");
        EXPECT_EQ(received[2].second.event().payload(), R"({"n":3})");
        EXPECT_EQ(received[3].second.kind(), v1::agent::AGENT_TURN_DONE);
        EXPECT_EQ(received[3].second.done().exit_code(), 130);
        const auto& cut = received[4].second.done();
        EXPECT_EQ(cut.exit_code(), 1);
        EXPECT_EQ(cut.error(), std::string(1000, 'e'));
        EXPECT_EQ(cut.session_id(), "session-2");
        const auto output = co_await bus::testing::nextWithin(terminal);
        EXPECT_EQ(output.value().payload, "still streaming");
    });
}

TEST_F(NatsAgentEventSinkTest, TheSleepHoldLastsUntilEveryTurnIsDone) {
    auto first = makeSink("one", "/work/a");
    auto second = makeSink("two");
    const auto holds = sleepAssertion.holds();
    ASSERT_EQ(holds.size(), 2u);
    EXPECT_EQ(holds[0].reason, "agent turn (nats)");
    EXPECT_EQ(holds[0].path, std::optional<std::string>("/work/a"));
    EXPECT_FALSE(holds[1].path);
    first->done("one", 0, "", "");
    EXPECT_EQ(sleepAssertion.holds().size(), 1u);
    second->done("two", 0, "", "");
    EXPECT_TRUE(sleepAssertion.holds().empty());

    // A sink dropped without done leaves no open turn behind.
    makeSink("three").reset();
    EXPECT_FALSE(liveTurns.isOpen("three"));
}

TEST_F(NatsAgentEventSinkTest, EveryFrameOfTwoStreamingTurnsArrivesInOrderAcrossAFiveSecondOutage) {
    makeConnection();
    constexpr int events = 700;
    run(
        [&]() -> asio::awaitable<void> {
            co_await connect();
            co_await captureFrames();
            lane.attach(connection, "user-1");
            auto a = makeSink("turn-a");
            auto b = makeSink("turn-b");
            std::optional<std::chrono::steady_clock::time_point> stoppedAt;
            bool restarted = false;
            for (int i = 1; i <= events; ++i) {
                a->emit("turn-a", R"({"n":)" + std::to_string(i) + "}");
                b->emit("turn-b", R"({"n":)" + std::to_string(i) + "}");
                if (i == 100) {
                    // What is at stake is what the outage holds back: the frames sent before it
                    // reach the stream first, as a frame written the moment the server dies is lost
                    // in the socket (core NATS has no acknowledgement).
                    const auto sent = std::chrono::steady_clock::now() + 30s;
                    while (co_await capturedCount() < 2 * i && std::chrono::steady_clock::now() < sent)
                        co_await bus::testing::sleepFor(10ms);
                    server.stop();
                    stoppedAt = std::chrono::steady_clock::now();
                }
                if (stoppedAt && !restarted && std::chrono::steady_clock::now() - *stoppedAt >= 5s) {
                    server.start();
                    restarted = true;
                }
                co_await bus::testing::sleepFor(10ms);
            }
            EXPECT_TRUE(restarted) << "the turns outlasted the outage";
            a->done("turn-a", 0, "", "");
            b->done("turn-b", 0, "", "");

            const std::int64_t expected = 2 * (events + 1);
            const auto until = std::chrono::steady_clock::now() + 30s;
            std::int64_t count = 0;
            for (;;) {
                count = co_await capturedCount();
                if (count >= expected || std::chrono::steady_clock::now() >= until) break;
                co_await bus::testing::sleepFor(100ms);
            }
            EXPECT_EQ(count, expected);
            std::map<std::string, std::vector<std::uint64_t>> seqsByTurn;
            for (std::int64_t sequence = 1; sequence <= count; ++sequence) {
                const auto envelope = co_await captured(sequence);
                seqsByTurn[envelope.turn_id()].push_back(envelope.seq());
            }
            std::vector<std::uint64_t> wanted(events + 1);
            for (std::size_t i = 0; i < wanted.size(); ++i) wanted[i] = i + 1;
            EXPECT_EQ(seqsByTurn["turn-a"], wanted);
            EXPECT_EQ(seqsByTurn["turn-b"], wanted);
        },
        90s);
}

// A done frame made too large by its session id (the first one the agent named) still ends the turn.
TEST_F(NatsAgentEventSinkTest, ADoneTooLargeForItsSessionIdStillArrives) {
    server.stop();
    server.setMaxPayload(64 * 1024);
    server.start();
    makeConnection();
    run([&]() -> asio::awaitable<void> {
        auto frames = co_await connectWithFrames();
        lane.attach(connection, "user-1");
        makeSink("turn-long-session")->done("turn-long-session", 0, "", std::string(100 * 1024, 's'));
        makeSink("turn-long-both")->done("turn-long-both", 1, std::string(100 * 1024, 'e'), std::string(100 * 1024, 's'));
        makeSink("turn-short")->done("turn-short", 0, "", std::string(1000, 's'));
        const auto received = co_await receive(frames, 3);
        EXPECT_EQ(received[0].second.turn_id(), "turn-long-session");
        EXPECT_EQ(received[0].second.done().exit_code(), 0);
        EXPECT_EQ(received[0].second.done().session_id(), "");
        EXPECT_EQ(received[1].second.done().error(), std::string(1000, 'e'));
        EXPECT_EQ(received[1].second.done().session_id(), "");
        EXPECT_EQ(received[2].second.done().session_id(), std::string(1000, 's'));
    });
}

}  // namespace

}  // namespace tamzil::agents::turn_tests
