// The agent bus bridge's bounds: turn ids no subject can carry, and refusals beside a running turn.
#include "Tamzil_Host/Agents/Runs/AgentTurnControl.hpp"
#include "Tamzil_Host/Agents/Turns/NatsAgentEventSink.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/Tamzil_Host/Agents/Bridge/NatsAgentBridgeTestSupport.hpp"

#include <algorithm>

namespace tamzil::agents::turn_tests {

namespace {

// The host's own turn control behind the bridge, except that a start whose prompt is "hold"
// is held until the test lets it go, so the starts behind it wait on the bridge's lane.
class NatsAgentBridgeLimitsTest : public NatsAgentBridgeTest {
public:
    ApprovalRouter approvals{logger};
    UserInputRouter userInputs;
    std::unique_ptr<AgentTurnControl> turnControl;
    // Set, and the holding timer woken, once the held start reached turn control; held lets it go.
    bool holdReached = false;
    asio::steady_timer holding{io, asio::steady_timer::time_point::max()};
    asio::steady_timer held{io, asio::steady_timer::time_point::max()};

    NatsAgentBridgeLimitsTest() {
        turnControl = makeHostTurnControl(approvals, userInputs);
    }

    static asio::awaitable<void> handle(NatsAgentBridgeLimitsTest* self, v1::agent::AgentTurnEnvelope envelope,
                                        std::string userId) {
        self->control.push_back(v1::agent::AgentTurnFrameKind_Name(envelope.kind()) + ":" + envelope.turn_id());
        if (envelope.start().prompt() == "hold") {
            self->holdReached = true;
            self->holding.cancel();
            boost::system::error_code released;
            co_await self->held.async_wait(asio::redirect_error(asio::use_awaitable, released));
            co_return;
        }
        auto handling = self->turnControl->handleTurnControl(std::move(envelope), std::move(userId));
        co_await std::move(handling);
    }

    NatsAgentBridge::Dependencies bridgeDependencies() override {
        auto d = NatsAgentBridgeTest::bridgeDependencies();
        d.turnControl.handle = [this](v1::agent::AgentTurnEnvelope envelope, std::string userId) {
            return handle(this, std::move(envelope), std::move(userId));
        };
        return d;
    }

    asio::awaitable<void> dispatchSigned(const StartFrame& start) {
        const std::string payload = startBytes(start);
        const auto headers = signedHeaders(start.prompt);
        co_await dispatch(payload, headers);
    }
    asio::awaitable<void> dispatchUnsigned(const StartFrame& start) {
        const std::string payload = startBytes(start);
        co_await dispatch(payload);
    }

    // Until the held start has reached turn control.
    asio::awaitable<void> untilHolding() {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!holdReached) {
            if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("the held start never reached turn control");
            holding.expires_at(until);
            boost::system::error_code woken;
            co_await holding.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
    }
};

std::vector<std::string> onlyTheHeldStart() { return {"AGENT_TURN_START:held"}; }

std::size_t linesWith(const std::vector<std::string>& lines, const std::string& first, const std::string& second) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(first) != std::string::npos && line.find(second) != std::string::npos;
    }));
}

// A 5,000-byte turn id would make the frames subject longer than the server reads, and the
// server would end the host's connection over the refusal's done (unsigned) or the turn's
// acknowledgement (signed). Both starts are refused with the reason logged and nothing sent,
// as is the cancel of one still waiting its turn; the connection stays and serves the next start.
TEST_F(NatsAgentBridgeLimitsTest, AStartWhoseTurnIdNoSubjectCanCarryIsRefusedUnsentAndTheConnectionStays) {
    EXPECT_EQ(std::string(NatsAgentBridge::longTurnIdReason),
              "turn_id is longer than " + std::to_string(bus::BusSubjects::maxCallerSubjectBytes) + " bytes");
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        const auto connection = hostBus->connection();
        StartFrame tooLong;
        tooLong.turnId = std::string(5000, 't');
        co_await dispatchUnsigned(tooLong);
        co_await dispatchSigned(tooLong);

        StartFrame hold;
        hold.turnId = "held";
        hold.prompt = "hold";
        co_await dispatchSigned(hold);
        co_await untilHolding();
        co_await dispatchSigned(tooLong);
        v1::agent::AgentTurnEnvelope cancel;
        cancel.set_turn_id(tooLong.turnId);
        cancel.set_agent(tooLong.agent);
        cancel.set_kind(v1::agent::AGENT_TURN_CANCEL);
        {
            const std::string payload = cancel.SerializeAsString();
            co_await dispatch(payload);
        }
        co_await waitForLine("dispatch START cancelled before its turn");
        held.cancel();

        // The next start is answered, and its done is the first frame: nothing went before it.
        co_await expectSentinelNext();
        EXPECT_EQ(linesWith(lines(), "dispatch START rejected", NatsAgentBridge::longTurnIdReason), 2u);
        // The refusal's line shows the id cut short, as every other line of the bridge does
        // (the control received, the cancel of the waiting start).
        for (const auto& line : lines()) {
            EXPECT_EQ(line.find(std::string(121, 't')), std::string::npos) << line.substr(0, 300);
            if (line.find(NatsAgentBridge::longTurnIdReason) == std::string::npos) continue;
            EXPECT_NE(line.find(std::string(120, 't') + "\u2026"), std::string::npos) << line.substr(0, 300);
        }
        EXPECT_EQ(control, onlyTheHeldStart());
        EXPECT_FALSE(liveTurns.isOpen(tooLong.turnId));
        EXPECT_EQ(hostBus->connection(), connection);
        const auto diagnostics = co_await connection->diagnostics();
        EXPECT_EQ(diagnostics.generation, 1) << "the host's connection was made again";
        EXPECT_EQ(diagnostics.state.kind(), bus::BusConnectionState::Kind::connected);
    });
}

// Starts naming running turns "a" and "a.b": refused all, and answered on their own frames
// subject unless it is the running turn's ("_a": "_a", but " a ": "a").
struct BesideRunning {
    std::string turnId;
    std::string answeredOn;  // empty: no frame at all
};
std::vector<BesideRunning> besideRunningTurns() {
    return {{"_a", "_a"}, {"a*", "a_"}, {"a.b\n", "a_b_"}, {"\na", "_a"}, {" a ", ""}, {"a", ""}, {"a_b", ""}, {"a>b", ""}};
}

TEST_F(NatsAgentBridgeLimitsTest, ARefusalBesideARunningTurnIsAnsweredOnlyOffThatTurnsSubject) {
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        NatsAgentEventSink runningA(v1::agent::AGENT_KIND_CLAUDE, "a", "user-1", std::nullopt, {lane, liveTurns, sleepAssertion});
        NatsAgentEventSink runningAB(v1::agent::AGENT_KIND_CLAUDE, "a.b", "user-1", std::nullopt,
                                     {lane, liveTurns, sleepAssertion});
        const auto cases = besideRunningTurns();
        for (const auto& c : cases) {
            StartFrame start;
            start.turnId = c.turnId;
            co_await dispatchUnsigned(start);
            if (c.answeredOn.empty()) continue;
            const auto [subject, done] = co_await nextFrame();
            EXPECT_EQ(subject, framesSubject(c.answeredOn)) << c.turnId;
            EXPECT_EQ(done.kind(), v1::agent::AGENT_TURN_DONE) << c.turnId;
            EXPECT_EQ(done.turn_id(), c.turnId);
            EXPECT_EQ(done.done().exit_code(), 1) << c.turnId;
            EXPECT_EQ(done.done().error(), NatsAgentBridge::runningTurnReason) << c.turnId;
        }
        co_await expectSentinelNext();
        EXPECT_TRUE(control.empty());
        EXPECT_TRUE(liveTurns.isSubjectOpen("a"));
        EXPECT_TRUE(liveTurns.isSubjectOpen("a_b"));
        EXPECT_FALSE(liveTurns.isSubjectOpen("_a"));
        EXPECT_EQ(linesWith(lines(), "dispatch START rejected", NatsAgentBridge::runningTurnReason), cases.size());
    });
}

}  // namespace
}  // namespace tamzil::agents::turn_tests
