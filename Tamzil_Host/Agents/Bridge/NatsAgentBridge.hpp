// The host's end of the agent-turn protocol on the bus: dispatch and steer in, frames out.
#pragma once

#include "Tamzil_Host/Agents/Turns/LiveTurns.hpp"
#include "Tamzil_Host/Agents/Turns/AgentFramesLane.hpp"
#include "Tamzil_Host/BusDispatch/HostTask.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "TamzilBus/BusConnection.hpp"

#include "tamzil/v1/agent/agent_turn.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tamzil::identity {
class PairingEnforcer;
}

namespace tamzil::agents {

// Attached once per bus session. Dispatch frames are handled on the main
// executor in arrival order, starts on a lane of their own: a start is taken
// only after turn control has finished with the previous start, while cancels,
// approval and question answers go on at once, each after the one before, so a
// slow start never holds up its own cancel (a cancel of a start still waiting
// its turn drops it, answered with a done frame, exit code 130). Steering
// messages likewise on their own subscription. Starts are verified here
// (signature or schedule authorization); a refusal is answered with one done
// frame (exit code 1), unless the start has no turn id, a turn id longer than
// bus::BusSubjects::maxCallerSubjectBytes, or shares its frames subject with a running
// turn ("a.b" and "a_b" do), which are only logged (the id cut short): nothing reaches
// that subject. A start that names a
// running turn (by LiveTurns::key: "a.b", "a_b" and "a.b\n" are one) is refused, and
// its done goes on its own subject when that differs ("a.b\n": "a_b_"). A refusal's
// done ends no LiveTurns entry. Frames carry the
// session's user id as signed in; the dispatch subject's form of it is what
// start signatures cover. Outbound frames leave through the frames lane.
class NatsAgentBridge : public std::enable_shared_from_this<NatsAgentBridge> {
public:
    static constexpr const char* busCategory = "natsrpc";
    static constexpr const char* category = "agent";
    static constexpr const char* blankTurnIdReason = "turn_id is required";
    static constexpr const char* runningTurnReason = "turn_id already active";
    static constexpr const char* unverifiedReason = "agent start could not be verified";
    // Past bus::BusSubjects::maxCallerSubjectBytes.
    static constexpr const char* longTurnIdReason = "turn_id is longer than 1024 bytes";

    // Turn control: every dispatch frame that passed the bridge's checks, and every steer.
    struct TurnControl {
        std::function<boost::asio::awaitable<void>(v1::agent::AgentTurnEnvelope envelope, std::string userId)> handle;
        std::function<void(const std::string& turnId, const std::string& text, const std::string& agent)> steer;
    };

    struct Dependencies {
        boost::asio::any_io_executor mainExecutor;
        std::string hostDeviceId;
        const identity::PairingEnforcer* gates = nullptr;
        AgentFramesLane* lane = nullptr;
        LiveTurns* liveTurns = nullptr;
        host::SleepAssertion* sleepAssertion = nullptr;
        host::RemoteLogger* logger = nullptr;
        TurnControl turnControl;
        // One line on standard output ("[NatsAgentBridge] ..."); stdout when unset.
        std::function<void(const std::string&)> printLine;
    };

    static std::shared_ptr<NatsAgentBridge> create(Dependencies dependencies);
    NatsAgentBridge(const NatsAgentBridge&) = delete;
    NatsAgentBridge& operator=(const NatsAgentBridge&) = delete;

    // Detaches first, then subscribes to the user's dispatch and steer subjects.
    void attach(std::shared_ptr<bus::BusConnection> connection, const std::string& userId);
    // Ends both subscriptions; frames wait in the lane for the next attach.
    void detach();

    // Queues one encoded envelope for "agent.frames.<user>.<turn>".
    void publishFrame(const std::string& userId, const std::string& turnId, std::string payload,
                      AgentFramesLane::Role role = AgentFramesLane::Role::acknowledgement);

    void handleSteer(const bus::BusMessage& message);

private:
    explicit NatsAgentBridge(Dependencies dependencies);

    struct QueuedStart {
        v1::agent::AgentTurnEnvelope envelope;
        bus::BusMessage message;
    };
    // The starts of one attachment waiting their turn; touched on the main executor only.
    struct StartLane {
        std::deque<QueuedStart> waiting;
        bool draining = false;
    };
    // What a dispatch task was attached with.
    struct Session {
        std::string userId;
        std::shared_ptr<StartLane> starts;
        host::HostTask::CancelledFlag cancelled;
    };

    enum class Inbound { dispatch, steer };
    static boost::asio::awaitable<void> consume(std::weak_ptr<NatsAgentBridge> weak, bus::BusStream<bus::BusMessage> stream,
                                                Inbound inbound, host::HostTask::CancelledFlag cancelled, std::string userId);
    static boost::asio::awaitable<void> drainStarts(std::weak_ptr<NatsAgentBridge> weak, Session session);
    boost::asio::awaitable<void> handleDispatch(bus::BusMessage message, const Session& session);
    boost::asio::awaitable<void> handleStart(QueuedStart start, std::string userId);
    boost::asio::awaitable<void> handOver(v1::agent::AgentTurnEnvelope envelope, std::string userId, std::string subject);
    // A cancel of a start still waiting its turn takes it off the lane; true when it did.
    bool dropWaitingStart(const v1::agent::AgentTurnEnvelope& cancel, const Session& session);
    // True when the start goes on to turn control; a scheduled start's check is awaited.
    boost::asio::awaitable<bool> admitStart(const v1::agent::AgentTurnEnvelope& envelope, const bus::BusMessage& message,
                                            const std::string& userId);
    // A start whose turn id cannot be served, or is running: refused, and true.
    bool refusedForItsId(const v1::agent::AgentTurnEnvelope& envelope, const std::string& userId);
    void refuseStart(const v1::agent::AgentTurnEnvelope& envelope, const std::string& userId, const std::string& reason);
    // One done frame for a start that turn control never saw; nothing for an id with no subject
    // (blank, or past bus::BusSubjects::maxCallerSubjectBytes) or the subject of a running turn.
    void answerWithDone(const v1::agent::AgentTurnEnvelope& envelope, const std::string& userId, std::int32_t exitCode,
                        const std::string& error);
    void noteControl(const v1::agent::AgentTurnEnvelope& envelope);
    void log(std::string_view level, std::string_view logCategory, std::string_view message,
             const host::LogMetadata& metadata) const;
    void print(const std::string& line) const;

    Dependencies deps_;
    std::mutex mutex_;
    std::shared_ptr<bus::BusConnection> connection_;
    std::shared_ptr<host::HostTask> dispatchTask_;
    std::shared_ptr<host::HostTask> steerTask_;
};

}  // namespace tamzil::agents
