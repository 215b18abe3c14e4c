// A signed Codex start from a phone over a real nats-server, through the bridge, turn control, the engine and the
// driver to a fake app-server, and the turn's frames back to the phone.
#include "Tamzil_Host/AgentDrivers/Codex/CodexDriver.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/Agents/Runs/AgentTurnControl.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "tests/Tamzil_Host/Agents/Bridge/NatsAgentBridgeTestSupport.hpp"

#include <boost/asio/thread_pool.hpp>

namespace tamzil::drivers::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

class CodexEndToEndTest : public agents::turn_tests::NatsAgentBridgeTest {
protected:
    CodexEndToEndTest() {
        home.writeProgram(".local/bin/codex", std::string("exec node '") + TAMZIL_FAKE_CODEX_TURN_SERVER + "' \"$@\"\n");
        agents::AgentRunServices services;
        services.mainExecutor = main;
        services.processExecutor = io.get_executor();
        services.approvalRouter = &approvals;
        services.userInputRouter = &userInputs;
        services.logger = std::shared_ptr<host::RemoteLogger>(&logger, [](host::RemoteLogger*) {});
        engine = agents::AgentRunEngine::make(std::move(services));
        agents::AgentDriverTable drivers;
        drivers.add(v1::agent::AGENT_KIND_CODEX,
                    {CodexDriver::make({.blocking = pool.get_executor(),
                                        .childEnvironment = [this] { return home.childEnvironment(); },
                                        .logger = services.logger}),
                     "process spawned"});
        control = std::make_unique<agents::AgentTurnControl>(agents::AgentTurnControl::Parts{
            engine, std::move(drivers), {lane, liveTurns, sleepAssertion}, approvals, userInputs, logger});
    }
    ~CodexEndToEndTest() override {
        engine->cancelAll();
        pool.join();
    }

    // The host's own turn control behind the bridge.
    agents::NatsAgentBridge::Dependencies bridgeDependencies() override {
        auto d = NatsAgentBridgeTest::bridgeDependencies();
        d.turnControl.handle = [this](v1::agent::AgentTurnEnvelope envelope, std::string userId) {
            return control->handleTurnControl(std::move(envelope), std::move(userId));
        };
        return d;
    }

    asio::strand<asio::io_context::executor_type> main = asio::make_strand(io);
    asio::thread_pool pool{1};
    tamzil::testing::AgentHomeFolder home;
    tamzil::testing::TemporaryDirectory workspace;
    agents::ApprovalRouter approvals{logger};
    agents::UserInputRouter userInputs;
    std::shared_ptr<agents::AgentRunEngine> engine;
    std::unique_ptr<agents::AgentTurnControl> control;
};

TEST_F(CodexEndToEndTest, ASignedCodexStartReachesTheAgentAndThePhoneReadsItsFramesAndOneDone) {
    const json script = {{"after",
                          {{"turn/start",
                            {{{"jsonrpc", "2.0"}, {"method", "item/completed"}, {"params", {{"item", {{"type", "agentMessage"}, {"text", "done"}}}}}},
                             {{"jsonrpc", "2.0"}, {"method", "turn/completed"}, {"params", {{"turn", {{"status", "completed"}}}}}}}}}}};
    std::ofstream(workspace.path() / "codex-script.json") << script.dump();
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        agents::turn_tests::StartFrame start;
        start.turnId = "codex-turn-1";
        start.agent = v1::agent::AGENT_KIND_CODEX;
        start.cwd = workspace.path().string();
        {
            const std::string payload = startBytes(start);
            const auto headers = signedHeaders(start.prompt);
            co_await dispatch(payload, headers);
        }
        std::vector<std::string> methods;
        std::optional<v1::agent::AgentTurnDone> done;
        std::uint64_t lastSeq = 0;
        while (!done) {
            const auto [subject, frame] = co_await nextFrame();
            EXPECT_EQ(subject, "agent.frames.user-1.codex-turn-1");
            EXPECT_EQ(frame.agent(), v1::agent::AGENT_KIND_CODEX);
            if (frame.kind() == v1::agent::AGENT_TURN_START) continue;  // the acknowledgement
            EXPECT_GT(frame.seq(), lastSeq);
            lastSeq = frame.seq();
            if (frame.kind() == v1::agent::AGENT_TURN_DONE) {
                done = frame.done();
            } else {
                EXPECT_EQ(frame.kind(), v1::agent::AGENT_TURN_EVENT);
                const auto event = json::parse(frame.event().payload(), nullptr, false);
                methods.push_back(event.contains("type") ? event.value("type", "") : event.value("method", ""));
            }
        }
        EXPECT_EQ(methods, (std::vector<std::string>{"__init__", "item/completed", "turn/completed"}));
        EXPECT_EQ(done->exit_code(), 0);
        EXPECT_EQ(done->error(), "");
        EXPECT_EQ(done->session_id(), "thread-new");
        // Nothing more of the Codex turn comes before a later refusal's done frame.
        co_await expectSentinelNext();
    });
}

}  // namespace
}  // namespace tamzil::drivers::testing
