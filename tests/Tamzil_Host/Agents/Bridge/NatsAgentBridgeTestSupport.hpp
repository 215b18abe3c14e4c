// The agent bus bridge on the host bus session of user-1, with a paired phone that signs starts and reads the frames.
#pragma once

#include "Tamzil_Host/Agents/Bridge/NatsAgentBridge.hpp"
#include "Tamzil_Host/Agents/Runs/AgentTurnControl.hpp"
#include "Tamzil_Host/Agents/Turns/AgentFrameSubjects.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

namespace tamzil::agents::turn_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using host::testing::hostId;
using host::testing::phoneId;

struct StartFrame {
    std::string turnId = "turn-1";
    v1::agent::AgentKind agent = v1::agent::AGENT_KIND_CLAUDE;
    std::string prompt = "fix the build";
    std::optional<std::string> cwd;
    bool scheduled = false;
};

class NatsAgentBridgeTest : public host::testing::HostBusTest {
public:
    // The signed-in user; its subject form is AgentFrameSubjects::token of it.
    std::string sessionUser = "user-1";
    agents::AgentFramesLane lane{logger};
    std::shared_ptr<NatsAgentBridge> bridge;
    std::vector<std::string> printed;
    // What turn control was handed: "<kind>:<turn id>:<user>[:<recorded directory>]", and begin/end marks.
    std::vector<std::string> control;
    std::vector<std::string> steered;
    // Turn control holds a start whose prompt is "slow" until the test releases it (releaseSlowStart).
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slowStartGate{io, 1};

    void releaseSlowStart() { slowStartGate.try_send(boost::system::error_code()); }
    std::optional<bus::BusStream<bus::BusMessage>> frames;

    static asio::awaitable<void> recordControl(NatsAgentBridgeTest* self, v1::agent::AgentTurnEnvelope envelope,
                                               std::string userId) {
        const auto directory = self->liveTurns.directory(envelope.turn_id());
        self->control.push_back(v1::agent::AgentTurnFrameKind_Name(envelope.kind()) + ":" + envelope.turn_id() + ":" +
                                userId + (directory ? ":" + *directory : ""));
        if (envelope.start().prompt() == "slow") {
            co_await self->slowStartGate.async_receive(asio::use_awaitable);
            self->control.push_back("end:" + envelope.turn_id());
        }
        if (envelope.kind() == v1::agent::AGENT_TURN_EVENT)
            throw host::BrokerError::application("unsupported agent.turn control frame", bus::BusErrorCode::invalidArgument);
    }

    // What startSession gives the bridge: turn control records what it is handed.
    virtual NatsAgentBridge::Dependencies bridgeDependencies() {
        NatsAgentBridge::Dependencies d;
        d.mainExecutor = asio::make_strand(io);
        d.hostDeviceId = hostId;
        d.gates = &gates;
        d.lane = &lane;
        d.liveTurns = &liveTurns;
        d.sleepAssertion = &sleepAssertion;
        d.logger = &logger;
        d.turnControl.handle = [this](v1::agent::AgentTurnEnvelope envelope, std::string userId) {
            return recordControl(this, std::move(envelope), std::move(userId));
        };
        d.turnControl.steer = [this](const std::string& turnId, const std::string& text, const std::string& agent) {
            if (agent != "codex") throw host::BrokerError::application("steer not implemented", bus::BusErrorCode::unsupported);
            steered.push_back(turnId + "|" + text);
        };
        d.printLine = [this](const std::string& line) { printed.push_back(line); };
        return d;
    }

    // The host's own turn control on this fixture's loop, lane and routers, with no drivers.
    std::unique_ptr<AgentTurnControl> makeHostTurnControl(ApprovalRouter& approvals, UserInputRouter& userInputs) {
        AgentRunServices services;
        services.mainExecutor = asio::make_strand(io.get_executor());
        services.processExecutor = io.get_executor();
        services.approvalRouter = &approvals;
        services.userInputRouter = &userInputs;
        services.logger = std::shared_ptr<host::RemoteLogger>(&logger, [](host::RemoteLogger*) {});
        return std::make_unique<AgentTurnControl>(AgentTurnControl::Parts{
            AgentRunEngine::make(std::move(services)), AgentDriverTable{}, {lane, liveTurns, sleepAssertion},
            approvals, userInputs, logger});
    }

    std::string userToken() const { return AgentFrameSubjects::token(sessionUser); }
    std::string dispatchSubject() const { return "agent.dispatch." + userToken() + ".mac-1"; }
    std::string framesSubject(const std::string& turnToken) const { return "agent.frames." + userToken() + "." + turnToken; }

    // The host bus session of the session user with the bridge attached, and the phone listening to its frames.
    asio::awaitable<void> startSession() {
        bridge = NatsAgentBridge::create(bridgeDependencies());
        auto d = dependencies();
        d.hooks.attachAgentBridge = [this](std::shared_ptr<bus::BusConnection> connection, const std::string& userId) {
            bridge->attach(std::move(connection), userId);
        };
        d.hooks.detachAgentBridge = [this] { bridge->detach(); };
        signedIn.set(sessionUser);
        makeHostBus(std::move(d));
        hostBus->startSupervisor();
        co_await waitForLine("agent bridge attached to bus", dispatchSubject());
        co_await waitForHostSubscription(dispatchSubject());
        co_await waitForHostSubscription("agent.steer." + userToken() + ".mac-1");
        co_await connectPhone(sessionUser);
        frames = phone->subscribe(framesSubject(">"));
        co_await phone->flush();
    }

    static std::string startBytes(const StartFrame& frame) {
        v1::agent::AgentTurnEnvelope envelope;
        envelope.set_turn_id(frame.turnId);
        envelope.set_agent(frame.agent);
        envelope.set_kind(v1::agent::AGENT_TURN_START);
        auto& start = *envelope.mutable_start();
        start.set_prompt(frame.prompt);
        if (frame.cwd) start.mutable_workspace()->set_cwd(*frame.cwd);
        if (frame.scheduled) start.mutable_schedule_run();
        return envelope.SerializeAsString();
    }

    // The phone's signature headers over a start's prompt; the device and the clock may be changed.
    bus::BusOutgoingHeaders signedHeaders(const std::string& prompt, const std::string& device = phoneId,
                                          std::chrono::seconds skew = 0s, const std::string& signedPrompt = "") {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) + skew;
        const std::string nonce = "nonce-" + std::to_string(++nonceCounter);
        const auto statement = bus::SignedRequest::canonicalAgentStartV2(
            userToken(), hostId, device, signedPrompt.empty() ? prompt : signedPrompt, now.count(), nonce);
        bus::BusOutgoingHeaders headers;
        headers["X-From-Device"] = device;
        headers["X-Pairing-Sig"] = tamzil::testing::b64(phoneKey.signRaw(statement));
        headers["X-Pairing-Ts"] = std::to_string(now.count());
        headers["X-Pairing-Nonce"] = nonce;
        return headers;
    }

    asio::awaitable<void> dispatch(const std::string& payload, const bus::BusOutgoingHeaders& headers) {
        const std::string subject = dispatchSubject();
        co_await phone->publish(subject, payload, headers);
    }
    asio::awaitable<void> dispatch(const std::string& payload) {
        const bus::BusOutgoingHeaders unsigned_;
        co_await dispatch(payload, unsigned_);
    }

    asio::awaitable<std::pair<std::string, v1::agent::AgentTurnEnvelope>> nextFrame() {
        const auto message = co_await bus::testing::nextWithin(*frames);
        if (!message) throw std::runtime_error("frames stream ended");
        v1::agent::AgentTurnEnvelope envelope;
        if (!envelope.ParseFromString(message->payload)) throw std::runtime_error("frame is no envelope");
        co_return std::make_pair(message->subject, envelope);
    }

    // A refused unsigned start whose done frame marks everything sent before it.
    asio::awaitable<void> expectSentinelNext() {
        StartFrame sentinel;
        sentinel.turnId = "sentinel-" + std::to_string(++nonceCounter);
        {
            const std::string payload = startBytes(sentinel);
            co_await dispatch(payload);
        }
        const auto [subject, envelope] = co_await nextFrame();
        EXPECT_EQ(subject, framesSubject(sentinel.turnId));
    }
};

}  // namespace tamzil::agents::turn_tests
