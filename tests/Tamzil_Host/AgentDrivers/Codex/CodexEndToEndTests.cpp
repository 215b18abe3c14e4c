// A signed Codex start from a phone over a real nats-server, through the bridge, turn control, the engine and the
// driver to a fake app-server, and the turn's frames back to the phone.
#include "Tamzil_Host/AgentDrivers/Codex/CodexDriver.hpp"
#include "Tamzil_Host/Agents/Bridge/NatsAgentBridge.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/Agents/Runs/AgentTurnControl.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tamzil::drivers::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using host::testing::hostId;
using host::testing::phoneId;
using nlohmann::json;

class CodexEndToEndTest : public host::testing::HostBusTest {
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

    agents::NatsAgentBridge::Dependencies bridgeDependencies() {
        agents::NatsAgentBridge::Dependencies d;
        d.mainExecutor = main;
        d.hostDeviceId = hostId;
        d.gates = &gates;
        d.lane = &lane;
        d.liveTurns = &liveTurns;
        d.sleepAssertion = &sleepAssertion;
        d.logger = &logger;
        d.turnControl.handle = [this](v1::agent::AgentTurnEnvelope envelope, std::string userId) {
            return control->handleTurnControl(std::move(envelope), std::move(userId));
        };
        d.turnControl.steer = [this](const std::string& turnId, const std::string& text, const std::string& agent) {
            control->steerTurn(turnId, text, agent);
        };
        d.printLine = [](const std::string&) {};
        return d;
    }

    asio::awaitable<void> startSession() {
        bridge = agents::NatsAgentBridge::create(bridgeDependencies());
        auto d = dependencies();
        d.hooks.attachAgentBridge = [this](std::shared_ptr<bus::BusConnection> connection, const std::string& userId) {
            bridge->attach(std::move(connection), userId);
        };
        d.hooks.detachAgentBridge = [this] { bridge->detach(); };
        signedIn.set("user-1");
        makeHostBus(std::move(d));
        hostBus->startSupervisor();
        co_await waitForLine("bus subscribe active", "agent.dispatch.user-1.mac-1");
        co_await connectPhone();
        frames = phone->subscribe("agent.frames.user-1.>");
        co_await phone->flush();
    }

    // A start of the kind, signed by the phone when `signed` holds.
    std::pair<std::string, bus::BusOutgoingHeaders> start(const std::string& turnId, v1::agent::AgentKind kind, bool signed_) {
        v1::agent::AgentTurnEnvelope envelope;
        envelope.set_turn_id(turnId);
        envelope.set_agent(kind);
        envelope.set_kind(v1::agent::AGENT_TURN_START);
        auto& body = *envelope.mutable_start();
        body.set_prompt("fix the build");
        body.mutable_workspace()->set_cwd(workspace.path().string());
        bus::BusOutgoingHeaders headers;
        if (signed_) {
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
            const std::string nonce = "nonce-" + std::to_string(++nonceCounter);
            const auto statement = bus::SignedRequest::canonicalAgentStartV2("user-1", hostId, phoneId, body.prompt(), now.count(), nonce);
            headers["X-From-Device"] = phoneId;
            headers["X-Pairing-Sig"] = tamzil::testing::b64(phoneKey.signRaw(statement));
            headers["X-Pairing-Ts"] = std::to_string(now.count());
            headers["X-Pairing-Nonce"] = nonce;
        }
        return {envelope.SerializeAsString(), headers};
    }

    asio::awaitable<void> dispatch(const std::string& payload, const bus::BusOutgoingHeaders& headers) {
        const std::string subject = "agent.dispatch.user-1.mac-1";
        co_await phone->publish(subject, payload, headers);
    }

    asio::awaitable<v1::agent::AgentTurnEnvelope> nextFrame() {
        const auto message = co_await bus::testing::nextWithin(*frames, 15s);
        if (!message) throw std::runtime_error("no frame in time");
        v1::agent::AgentTurnEnvelope envelope;
        if (!envelope.ParseFromString(message->payload)) throw std::runtime_error("frame is no envelope");
        co_return envelope;
    }

    asio::strand<asio::io_context::executor_type> main = asio::make_strand(io);
    asio::thread_pool pool{1};
    tamzil::testing::AgentHomeFolder home;
    tamzil::testing::TemporaryDirectory workspace;
    agents::AgentFramesLane lane{logger};
    agents::ApprovalRouter approvals{logger};
    agents::UserInputRouter userInputs;
    std::shared_ptr<agents::AgentRunEngine> engine;
    std::unique_ptr<agents::AgentTurnControl> control;
    std::shared_ptr<agents::NatsAgentBridge> bridge;
    std::optional<bus::BusStream<bus::BusMessage>> frames;
};

TEST_F(CodexEndToEndTest, ASignedCodexStartReachesTheAgentAndThePhoneReadsItsFramesAndOneDone) {
    const json script = {{"after",
                          {{"turn/start",
                            {{{"jsonrpc", "2.0"}, {"method", "item/completed"}, {"params", {{"item", {{"type", "agentMessage"}, {"text", "done"}}}}}},
                             {{"jsonrpc", "2.0"}, {"method", "turn/completed"}, {"params", {{"turn", {{"status", "completed"}}}}}}}}}}};
    std::ofstream(workspace.path() / "codex-script.json") << script.dump();
    run([&]() -> asio::awaitable<void> {
        co_await startSession();
        {
            const auto [payload, headers] = start("codex-turn-1", v1::agent::AGENT_KIND_CODEX, true);
            co_await dispatch(payload, headers);
        }
        std::vector<std::string> methods;
        std::optional<v1::agent::AgentTurnDone> done;
        std::uint64_t lastSeq = 0;
        while (!done) {
            const auto frame = co_await nextFrame();
            EXPECT_EQ(frame.turn_id(), "codex-turn-1");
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
        // A refused start of another turn marks the end: nothing more of the Codex turn came before it.
        {
            const auto [payload, headers] = start("sentinel", v1::agent::AGENT_KIND_CODEX, false);
            co_await dispatch(payload, headers);
        }
        const auto sentinel = co_await nextFrame();
        EXPECT_EQ(sentinel.turn_id(), "sentinel");
        EXPECT_EQ(sentinel.kind(), v1::agent::AGENT_TURN_DONE);
    });
}

}  // namespace
}  // namespace tamzil::drivers::testing
