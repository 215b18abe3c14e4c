// A Cursor turn end to end: a signed start over a real nats-server reaches the fake agent, and the phone reads its frames.
#include "Tamzil_Host/AgentDrivers/Cursor/CursorDriver.hpp"
#include "Tamzil_Host/Agents/Runs/AgentTurnControl.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "tests/Tamzil_Host/AgentDrivers/Cursor/CursorDriverTestSupport.hpp"
#include "tests/Tamzil_Host/Agents/Bridge/NatsAgentBridgeTestSupport.hpp"

#include <fstream>

namespace tamzil::drivers::testing {
namespace {

namespace asio = boost::asio;
using agents::turn_tests::StartFrame;

class CursorNatsTurnTest : public agents::turn_tests::NatsAgentBridgeTest {
public:
    tamzil::testing::AgentHomeFolder home;
    tamzil::testing::TemporaryDirectory workspace;
    agents::ApprovalRouter approvals{logger};
    agents::UserInputRouter userInputs;
    std::unique_ptr<agents::AgentTurnControl> turnControl;
    boost::asio::thread_pool blocking{1};

    CursorNatsTurnTest() {
        home.installFakeCursorAgent();
        const json chunk = cursorUpdate({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "done"}}}});
        home.writeFile("cursor-script.json", json{{"methods", {{"session/prompt", {{"steps", json::array({{{"send", chunk}}})}}}}}}.dump());

        agents::AgentRunServices services;
        services.mainExecutor = asio::make_strand(io.get_executor());
        services.processExecutor = io.get_executor();
        services.approvalRouter = &approvals;
        services.userInputRouter = &userInputs;
        services.logger = std::shared_ptr<host::RemoteLogger>(&logger, [](host::RemoteLogger*) {});
        CursorDriver::Dependencies d;
        d.environment = [this] { return home.childEnvironment(); };
        d.blocking = blocking.get_executor();
        d.home = home.path();
        d.logger = services.logger;
        agents::AgentDriverTable drivers;
        drivers.add(v1::agent::AGENT_KIND_CURSOR, {CursorDriver::make(std::move(d)), "process spawned"});
        turnControl = std::make_unique<agents::AgentTurnControl>(agents::AgentTurnControl::Parts{
            agents::AgentRunEngine::make(std::move(services)), std::move(drivers), {lane, liveTurns, sleepAssertion}, approvals,
            userInputs, logger});
    }

    asio::awaitable<void> attachTurnControl() {
        auto d = bridgeDependencies();
        d.turnControl.handle = [this](v1::agent::AgentTurnEnvelope envelope, std::string userId) {
            return turnControl->handleTurnControl(std::move(envelope), std::move(userId));
        };
        co_await startSession();
        bridge->detach();
        bridge = agents::NatsAgentBridge::create(std::move(d));
        const auto from = lineCount();
        bridge->attach(hostBus->connection(), "user-1");
        co_await waitForHostSubscription("agent.dispatch.user-1.mac-1", from);
    }
};

TEST_F(CursorNatsTurnTest, ASignedCursorStartReachesTheAgentAndThePhoneReadsItsFramesAndOneDone) {
    run([&]() -> asio::awaitable<void> {
        co_await attachTurnControl();
        StartFrame start;
        start.turnId = "cursor-turn";
        start.cwd = workspace.path().string();
        start.agent = v1::agent::AGENT_KIND_CURSOR;
        {
            const std::string payload = startBytes(start);
            const auto headers = signedHeaders(start.prompt);
            co_await dispatch(payload, headers);
        }
        std::vector<json> events;
        std::vector<v1::agent::AgentTurnEnvelope> dones;
        for (;;) {
            const auto [subject, envelope] = co_await nextFrame();
            EXPECT_EQ(subject, "agent.frames.user-1.cursor-turn");
            EXPECT_EQ(envelope.agent(), v1::agent::AGENT_KIND_CURSOR);
            if (envelope.kind() == v1::agent::AGENT_TURN_EVENT) events.push_back(json::parse(envelope.event().payload()));
            if (envelope.kind() != v1::agent::AGENT_TURN_DONE) continue;
            dones.push_back(envelope);
            break;
        }
        EXPECT_EQ(events, (std::vector<json>{{{"type", "__init__"}, {"sessionId", "sess-new"}},
                                             {{"type", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "done"}}}},
                                             {{"type", "__result__"}, {"stopReason", "end_turn"}}}));
        EXPECT_EQ(dones.size(), 1u);
        EXPECT_EQ(dones[0].done().exit_code(), 0);
        EXPECT_EQ(dones[0].done().error(), "");
        EXPECT_EQ(dones[0].done().session_id(), "sess-new");
        co_await expectSentinelNext();
        std::ifstream in(home.path() / "received");
        std::vector<json> received;
        for (std::string line; std::getline(in, line);) received.push_back(json::parse(line));
        EXPECT_EQ(received.size(), 3u);
        EXPECT_EQ(received.back()["params"]["prompt"], (json::array({{{"type", "text"}, {"text", start.prompt}}})));
    });
}

}  // namespace
}  // namespace tamzil::drivers::testing
