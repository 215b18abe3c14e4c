// The agent bus bridge with a real nats-server, the host bus session and a phone made in the test.
#include "Tamzil_Host/Agents/Runs/AgentTurnControl.hpp"
#include "Tamzil_Host/Agents/Turns/NatsAgentEventSink.hpp"
#include "tests/Tamzil_Host/Agents/Bridge/NatsAgentBridgeTestSupport.hpp"

namespace tamzil::agents::turn_tests {

namespace {

TEST_F(NatsAgentBridgeTest, EachRefusedStartIsAnsweredWithOneDoneFrame) {
    struct Case {
        std::string name;
        std::function<bus::BusOutgoingHeaders(NatsAgentBridgeTest&, const std::string& prompt)> headers;
        bool scheduled;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unsigned", [](NatsAgentBridgeTest&, const std::string&) { return bus::BusOutgoingHeaders{}; }, false,
         "agent start is not signed"},
        {"unpaired device", [](NatsAgentBridgeTest& t, const std::string& p) { return t.signedHeaders(p, "phone-9"); },
         false, "this device is not paired with this Mac"},
        {"stale", [](NatsAgentBridgeTest& t, const std::string& p) { return t.signedHeaders(p, phoneId, -3h); }, false,
         "agent start is stale or replayed"},
        {"other prompt signed",
         [](NatsAgentBridgeTest& t, const std::string& p) { return t.signedHeaders(p, phoneId, 0s, "something else"); },
         false, "agent start signature verification failed"},
        {"schedule without authorization", [](NatsAgentBridgeTest&, const std::string&) { return bus::BusOutgoingHeaders{}; },
         true, "Schedule authorization failed: "},
    };
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        int index = 0;
        for (const auto& c : cases) {
            StartFrame start;
            start.turnId = "refused." + std::to_string(++index);
            start.cwd = "/work/repo";
            start.scheduled = c.scheduled;
            {
                const std::string payload = startBytes(start);
                const auto headers = c.headers(*this, start.prompt);
                co_await dispatch(payload, headers);
            }
            const auto [subject, envelope] = co_await nextFrame();
            EXPECT_EQ(subject, "agent.frames.user-1.refused_" + std::to_string(index)) << c.name;
            EXPECT_EQ(envelope.kind(), v1::agent::AGENT_TURN_DONE) << c.name;
            EXPECT_EQ(envelope.seq(), 1u) << c.name;
            EXPECT_EQ(envelope.turn_id(), start.turnId) << c.name;
            EXPECT_EQ(envelope.agent(), v1::agent::AGENT_KIND_CLAUDE) << c.name;
            EXPECT_EQ(envelope.done().exit_code(), 1) << c.name;
            EXPECT_EQ(envelope.done().error().rfind(c.error, 0), 0u) << c.name << ": " << envelope.done().error();
            EXPECT_EQ(envelope.done().session_id(), "") << c.name;
            EXPECT_FALSE(liveTurns.directory(start.turnId)) << c.name;
        }
        co_await expectSentinelNext();
        EXPECT_TRUE(control.empty());
        EXPECT_EQ(sleepAssertion.holds().size(), 1u) << "only the session's own hold is left";
        const auto rejected = co_await waitForLine("dispatch START rejected", "agent start is not signed");
        EXPECT_NE(rejected.find(R"("agent":"claude")"), std::string::npos) << rejected;
    });
}

TEST_F(NatsAgentBridgeTest, ARefusalNamingARunningTurnOrWithoutTurnIdPublishesNothing) {
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        liveTurns.record("running", "/work/repo");
        NatsAgentEventSink running(v1::agent::AGENT_KIND_CLAUDE, "running", "user-1", std::nullopt,
                                   {lane, liveTurns, sleepAssertion});
        StartFrame reuse;
        reuse.turnId = " running ";
        {
            const std::string payload = startBytes(reuse);
            co_await dispatch(payload);
        }
        StartFrame blank;
        blank.turnId = " \t";
        {
            const std::string payload = startBytes(blank);
            const auto headers = signedHeaders(blank.prompt);
            co_await dispatch(payload, headers);
        }
        co_await expectSentinelNext();
        EXPECT_EQ(liveTurns.directory("running"), std::optional<std::string>("/work/repo"));
        EXPECT_TRUE(control.empty());
        co_await waitForLine("dispatch START rejected", "turn_id is required");
    });
}

// Lists for the coroutine bodies below, which must not hold braced tables of string literals.
std::vector<std::string> slowThenWaiting() { return {"turn-a", "turn-b"}; }
// Ids of one subject with "a.b", and ids the engine trims to it (white space and line breaks at an end).
std::vector<std::string> idsOfTurnAB() {
    return {"a_b", "a b", "a.b", "a>b", "a.b\n", "\na.b", "a.b\r", "a.b\u00a0", "a.b\u2028", "\u3000a.b\t", "_a.b_"};
}
std::vector<std::string> twoStarts() { return {"first", "second"}; }
std::vector<std::string> cancelledOrder() { return {"AGENT_TURN_START:turn-a:user-1", "AGENT_TURN_CANCEL:turn-a:user-1", "end:turn-a"}; }

// Turn control's record until it holds count entries, or the deadline.
asio::awaitable<void> untilControlHolds(const std::vector<std::string>& control, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (control.size() < count && std::chrono::steady_clock::now() < until) co_await bus::testing::sleepFor(20ms);
}

TEST_F(NatsAgentBridgeTest, AnAcceptedStartIsRecordedBeforeTurnControlAndControlFramesPassAStartInProgress) {
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        StartFrame slow;
        slow.turnId = "turn-a";
        slow.prompt = "slow";
        slow.cwd = "/work/repo";
        {
            const std::string payload = startBytes(slow);
            const auto headers = signedHeaders(slow.prompt);
            co_await dispatch(payload, headers);
        }
        StartFrame bare;
        bare.turnId = "turn-b";
        {
            const std::string payload = startBytes(bare);
            const auto headers = signedHeaders(bare.prompt);
            co_await dispatch(payload, headers);
        }
        v1::agent::AgentTurnEnvelope approval;
        approval.set_turn_id("turn-a");
        approval.set_kind(v1::agent::AGENT_TURN_APPROVAL_RESPONSE);
        approval.mutable_approval_response()->set_approval_id("ap-1");
        {
            const std::string payload = approval.SerializeAsString();
            co_await dispatch(payload);
        }
        v1::agent::AgentTurnEnvelope event;
        event.set_turn_id("turn-a");
        event.set_kind(v1::agent::AGENT_TURN_EVENT);
        {
            const std::string payload = event.SerializeAsString();
            co_await dispatch(payload);
        }
        {
            const std::string payload = "\xff\xff not an envelope";
            co_await dispatch(payload);
        }
        co_await waitForLine("dispatch failed: ", "agent.dispatch.user-1.mac-1", 0);
        co_await waitForLine("dispatch failed: unsupported agent.turn control frame");
        // The answers passed the slow start while it was still held; the next start waits for it.
        co_await untilControlHolds(control, 3);
        EXPECT_EQ(control.size(), 3u);
        releaseSlowStart();
        co_await untilControlHolds(control, 5);

        const std::vector<std::string> expected = {
            "AGENT_TURN_START:turn-a:user-1:/work/repo", "AGENT_TURN_APPROVAL_RESPONSE:turn-a:user-1:/work/repo",
            "AGENT_TURN_EVENT:turn-a:user-1:/work/repo", "end:turn-a", "AGENT_TURN_START:turn-b:user-1"};
        EXPECT_EQ(control, expected);
        const auto received = co_await waitForLine("dispatch control received", "AGENT_TURN_APPROVAL_RESPONSE");
        EXPECT_NE(received.find(R"("controlId":"ap-1")"), std::string::npos) << received;
        EXPECT_FALSE(liveTurns.directory("turn-b"));
    });
}

TEST_F(NatsAgentBridgeTest, ACancelPassesItsStartInProgressAndDropsAStartStillWaiting) {
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        StartFrame slow;
        slow.turnId = "turn-a";
        slow.prompt = "slow";
        StartFrame waiting;
        waiting.turnId = "turn-b";
        std::vector<const StartFrame*> starts;
        starts.push_back(&slow);
        starts.push_back(&waiting);
        for (const auto* start : starts) {
            const std::string payload = startBytes(*start);
            const auto headers = signedHeaders(start->prompt);
            co_await dispatch(payload, headers);
        }
        const auto turnIds = slowThenWaiting();
        for (const auto& turnId : turnIds) {
            v1::agent::AgentTurnEnvelope cancel;
            cancel.set_turn_id(turnId);
            cancel.set_agent(v1::agent::AGENT_KIND_CLAUDE);
            cancel.set_kind(v1::agent::AGENT_TURN_CANCEL);
            const std::string payload = cancel.SerializeAsString();
            co_await dispatch(payload);
        }
        // Both cancels are handled while the slow start is still held.
        const auto [subject, done] = co_await nextFrame();
        EXPECT_EQ(subject, "agent.frames.user-1.turn-b");
        EXPECT_EQ(done.kind(), v1::agent::AGENT_TURN_DONE);
        EXPECT_EQ(done.done().exit_code(), 130);
        EXPECT_EQ(done.done().error(), "");
        co_await untilControlHolds(control, 2);
        releaseSlowStart();
        co_await untilControlHolds(control, 3);
        co_await expectSentinelNext();
        EXPECT_EQ(control, cancelledOrder());
    });
}

TEST_F(NatsAgentBridgeTest, AStartNamingARunningTurnIsRefusedBeforeAnyFrameSignedOrNot) {
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        liveTurns.record("a.b", "/work/repo");
        NatsAgentEventSink running(v1::agent::AGENT_KIND_CLAUDE, "a.b", "user-1", std::nullopt, {lane, liveTurns, sleepAssertion});
        const auto turnIds = idsOfTurnAB();
        for (const auto& turnId : turnIds) {
            StartFrame unsignedStart;
            unsignedStart.turnId = turnId;
            const std::string payload = startBytes(unsignedStart);
            co_await dispatch(payload);
            const auto headers = signedHeaders(unsignedStart.prompt);
            co_await dispatch(payload, headers);
            // An id of another frames subject ("a.b\n": "a_b_") is answered there, once per start.
            const std::string token = AgentFrameSubjects::token(turnId);
            if (token == "a_b") continue;
            for (int answer = 0; answer < 2; ++answer) {
                const auto [subject, done] = co_await nextFrame();
                EXPECT_EQ(subject, framesSubject(token)) << turnId;
                EXPECT_EQ(done.done().error(), NatsAgentBridge::runningTurnReason) << turnId;
            }
        }
        co_await expectSentinelNext();
        EXPECT_TRUE(control.empty());
        EXPECT_EQ(liveTurns.directory("a.b"), std::optional<std::string>("/work/repo"));
        EXPECT_TRUE(liveTurns.isOpen("a.b"));
        co_await waitForLine("dispatch START rejected", "turn_id already active");
    });
}

// A start refused while a turn of its id is recorded (accepted, its sink not yet made)
// is answered, and leaves that turn's entry in place.
TEST_F(NatsAgentBridgeTest, ARefusedStartEndsNoLiveTurnEntryItDidNotMake) {
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        liveTurns.record("turn-r", "/work/repo");
        StartFrame refused;
        refused.turnId = "turn-r";
        {
            const std::string payload = startBytes(refused);
            co_await dispatch(payload);
        }
        const auto [subject, done] = co_await nextFrame();
        EXPECT_EQ(subject, "agent.frames.user-1.turn-r");
        EXPECT_EQ(done.done().error(), "agent start is not signed");
        EXPECT_EQ(liveTurns.directory("turn-r"), std::optional<std::string>("/work/repo"));
        EXPECT_FALSE(liveTurns.isOpen("turn-r"));
    });
}

TEST(LiveTurnsKeyTest, IdsOfOneSubjectOrOneTrimmedFormShareAKey) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.b", "a_b"},        {"a_b", "a_b"},     {"a.b\n", "a_b"},      {"\na.b", "a_b"},  {"a.b\r", "a_b"},
        {"a.b\u00a0", "a_b"}, {"a.b\u2028", "a_b"}, {" a.b\u0085 ", "a_b"}, {"_a.b_", "a_b"},  {"a.b\n_ ", "a_b"},
        {"a.b c", "a_b_c"},    {"", ""},           {" \t\n", ""},         {"_", ""},         {"._*>", ""},
    };
    for (const auto& [id, key] : cases) EXPECT_EQ(LiveTurns::key(id), key) << id;
    LiveTurns turns;
    turns.record("a.b", "/work/repo");
    turns.record("_", "/work/other");
    turns.remove("a.b\u2028");
    EXPECT_FALSE(turns.directory("a.b"));
    EXPECT_FALSE(turns.directory("_"));
}

TEST_F(NatsAgentBridgeTest, SteeringReachesTurnControlAndFailuresArePrinted) {
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        const std::vector<std::string> payloads = {
            R"({"turnId":" t1 ","text":"go on","agent":"codex"})", R"({"turnId":"  "})", R"({"turnId":7})", "[1]",
            R"({"turnId":"t2","agent":"claude"})", R"({"turnId":"t3","agent":"codex"})"};
        const std::string steerSubject = "agent.steer.user-1.mac-1";
        for (const auto& payload : payloads) co_await phone->publish(steerSubject, payload);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (steered.size() < 2 && std::chrono::steady_clock::now() < until) co_await bus::testing::sleepFor(20ms);
        EXPECT_EQ(steered, (std::vector<std::string>{"t1|go on", "t3|"}));
        EXPECT_EQ(printed, (std::vector<std::string>{"[NatsAgentBridge] steer: malformed payload",
                                                     "[NatsAgentBridge] steer: malformed payload",
                                                     "[NatsAgentBridge] steer: malformed payload",
                                                     "[NatsAgentBridge] steer not applied (turn t2): steer not implemented"}));
    });
}

TEST_F(NatsAgentBridgeTest, AttachingTwiceLeavesOneSubscriptionOfEachKind) {
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        const auto from = lineCount();
        bridge->attach(hostBus->connection(), "user-1");
        co_await waitForHostSubscription("agent.dispatch.user-1.mac-1", from);
        StartFrame once;
        once.turnId = "once";
        {
            const std::string payload = startBytes(once);
            co_await dispatch(payload);
        }
        const auto first = co_await nextFrame();
        EXPECT_EQ(first.first, "agent.frames.user-1.once");
        co_await expectSentinelNext();
    });
}

// With the host's own turn control behind the bridge (its driver table has no line yet).
class NatsAgentBridgeTurnControlTest : public NatsAgentBridgeTest {
public:
    ApprovalRouter approvals{logger};
    UserInputRouter userInputs;
    std::unique_ptr<AgentTurnControl> turnControl;

    NatsAgentBridgeTurnControlTest() {
        turnControl = makeHostTurnControl(approvals, userInputs);
    }
};

TEST_F(NatsAgentBridgeTurnControlTest, AnAcceptedStartIsAcknowledgedAndEndsThroughTurnControl) {
    run([&]() -> asio::awaitable<void> {
        auto d = bridgeDependencies();
        d.turnControl.handle = [this](v1::agent::AgentTurnEnvelope envelope, std::string userId) {
            return turnControl->handleTurnControl(std::move(envelope), std::move(userId));
        };
        co_await startSession();
        bridge->detach();
        bridge = NatsAgentBridge::create(std::move(d));
        const auto from = lineCount();
        bridge->attach(hostBus->connection(), "user-1");
        co_await waitForHostSubscription("agent.dispatch.user-1.mac-1", from);

        StartFrame start;
        start.turnId = "turn-tc";
        start.cwd = "/work/repo";
        {
            const std::string payload = startBytes(start);
            const auto headers = signedHeaders(start.prompt);
            co_await dispatch(payload, headers);
        }
        const auto ack = co_await nextFrame();
        EXPECT_EQ(ack.first, "agent.frames.user-1.turn-tc");
        EXPECT_EQ(ack.second.kind(), v1::agent::AGENT_TURN_START);
        EXPECT_EQ(ack.second.start().prompt(), start.prompt);
        const auto done = co_await nextFrame();
        EXPECT_EQ(done.second.kind(), v1::agent::AGENT_TURN_DONE);
        EXPECT_EQ(done.second.seq(), 1u);
        EXPECT_EQ(done.second.done().exit_code(), 1);
        EXPECT_EQ(done.second.done().error(), "unsupported agent kind");
        EXPECT_FALSE(liveTurns.directory("turn-tc")) << "the done frame ends the live turn";
        co_await waitForLine("dispatch failed: unsupported agent kind");
    });
}

// A session user whose subject form differs from it; the paired phone is on record under
// the user's own id, and signs the subject's form of it.
class NatsAgentBridgeOddUserTest : public NatsAgentBridgeTurnControlTest {
public:
    NatsAgentBridgeOddUserTest() {
        sessionUser = " user.1 a*b>c\x07 ";
        trusted.add({phoneId, tamzil::testing::b64(phoneKey.rawPublicKey()), "Phone", sessionUser,
                     std::chrono::sys_seconds(std::chrono::seconds(1))});
    }
    NatsAgentBridge::Dependencies bridgeDependencies() override {
        auto d = NatsAgentBridgeTest::bridgeDependencies();
        d.turnControl.handle = [this](v1::agent::AgentTurnEnvelope envelope, std::string userId) {
            return turnControl->handleTurnControl(std::move(envelope), std::move(userId));
        };
        return d;
    }
};

TEST_F(NatsAgentBridgeOddUserTest, EveryFrameReachesThePhoneWhenTheTokenRuleChangesTheUserId) {
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        EXPECT_EQ(userToken(), "user_1_a_b_c_");
        StartFrame refused;
        refused.turnId = "t.1";
        {
            const std::string payload = startBytes(refused);
            co_await dispatch(payload);
        }
        const auto refusal = co_await nextFrame();
        EXPECT_EQ(refusal.first, framesSubject("t_1"));
        EXPECT_EQ(refusal.second.done().error(), "agent start is not signed");

        StartFrame accepted;
        accepted.turnId = "t.2";
        {
            const std::string payload = startBytes(accepted);
            const auto headers = signedHeaders(accepted.prompt);
            co_await dispatch(payload, headers);
        }
        const auto ack = co_await nextFrame();
        EXPECT_EQ(ack.first, framesSubject("t_2"));
        EXPECT_EQ(ack.second.kind(), v1::agent::AGENT_TURN_START);
        const auto done = co_await nextFrame();
        EXPECT_EQ(done.second.kind(), v1::agent::AGENT_TURN_DONE);
        EXPECT_EQ(done.second.done().error(), "unsupported agent kind");
        for (const auto& line : lines()) EXPECT_EQ(line.find(AgentFramesLane::userChangedLine), std::string::npos) << line;
    });
}

// The paired-devices file cannot be read: a directory stands where it should be.
class NatsAgentBridgeUnreadablePairingsTest : public NatsAgentBridgeTest {
public:
    // Made before the list, whose reading is queued as it is made.
    bool blocked = std::filesystem::create_directory(folder.path() / "unreadable-keys");
    identity::TrustedDevices unreadable{folder.path() / "unreadable-keys", identityLog.log()};
    identity::PairingEnforcer unreadableGates{{unreadable, guard, liveTurns, hostId, identityLog.log(), {}}};

    NatsAgentBridge::Dependencies bridgeDependencies() override {
        auto d = NatsAgentBridgeTest::bridgeDependencies();
        d.gates = &unreadableGates;
        return d;
    }
};

TEST_F(NatsAgentBridgeUnreadablePairingsTest, AStartThatCannotBeVerifiedIsRefusedAndTheSubscriptionServesOn) {
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        const auto turnIds = twoStarts();
        for (const auto& turnId : turnIds) {
            StartFrame start;
            start.turnId = turnId;
            {
                const std::string payload = startBytes(start);
                const auto headers = signedHeaders(start.prompt);
                co_await dispatch(payload, headers);
            }
            const auto [subject, done] = co_await nextFrame();
            EXPECT_EQ(subject, framesSubject(turnId));
            EXPECT_EQ(done.kind(), v1::agent::AGENT_TURN_DONE);
            EXPECT_EQ(done.done().exit_code(), 1);
            EXPECT_EQ(done.done().error(), NatsAgentBridge::unverifiedReason);
        }
        co_await expectSentinelNext();
        EXPECT_TRUE(control.empty());
        for (const auto& line : lines()) EXPECT_EQ(line.find("agent bridge subscription ended"), std::string::npos) << line;
    });
}

}  // namespace

}  // namespace tamzil::agents::turn_tests
