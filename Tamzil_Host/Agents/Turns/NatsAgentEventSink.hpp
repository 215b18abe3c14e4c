// The event sink of a turn started over the bus: numbered frames on the turn's frames subject.
#pragma once

#include "Tamzil_Host/Agents/Turns/LiveTurns.hpp"
#include "Tamzil_Host/Agents/Model/AgentEventSink.hpp"
#include "Tamzil_Host/Agents/Model/AgentKindNames.hpp"
#include "Tamzil_Host/Agents/Turns/AgentFramesLane.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"

#include "tamzil/v1/agent/agent_turn.pb.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::agents {

// Event and done frames share one sequence counted from 1. A frame takes its
// number and is queued on the lane in one step, so the wire order is the number
// order; done is the last frame (an event after it is dropped). The sink holds
// the turn's idle-sleep hold until done and counts as an open turn in LiveTurns
// until then.
class NatsAgentEventSink : public AgentEventSink {
public:
    static constexpr const char* sleepReason = "agent turn (nats)";
    // An event frame from this size on carries a short error event to send in its place
    // should the bus not take it (its limit is known only to the connection that sends).
    static constexpr std::size_t substituteFromBytes = 4096;

    struct Dependencies {
        AgentFramesLane& lane;
        LiveTurns& liveTurns;
        host::SleepAssertion& sleepAssertion;
    };
    // The process-wide lane, registry and assertion.
    static Dependencies sharedDependencies();

    // The hold's path: the start's workspace directory when it has a non-empty one.
    static std::optional<std::string> sleepPath(const v1::agent::AgentTurnStart& start);

    // Whether done ends the turn's LiveTurns entry: a refused start made none, and
    // must not end that of a running turn of the same id.
    enum class LiveTurnEntry { owned, none };

    // turnId exactly as received; userId as the dispatch subject names it.
    NatsAgentEventSink(AgentKind agent, std::string turnId, std::string userId, std::optional<std::string> sleepPath,
                       Dependencies dependencies = sharedDependencies(), LiveTurnEntry entry = LiveTurnEntry::owned);
    ~NatsAgentEventSink() override;
    NatsAgentEventSink(const NatsAgentEventSink&) = delete;
    NatsAgentEventSink& operator=(const NatsAgentEventSink&) = delete;

    void emit(const std::string& turnId, std::string payload) override;
    void done(const std::string& turnId, std::int32_t exitCode, const std::string& error,
              const std::string& sessionId) override;
    bool holdOutput(std::function<void()> resume) override;

private:
    // With the lock held.
    void queue(v1::agent::AgentTurnEnvelope& envelope, AgentFramesLane::Role role);

    const AgentKind agent_;
    const std::string turnId_;
    const std::string userId_;
    Dependencies deps_;
    const LiveTurnEntry entry_;
    std::mutex mutex_;
    std::uint64_t nextSeq_ = 1;
    bool doneSent_ = false;
    std::shared_ptr<host::SleepAssertion::Token> sleepToken_;
};

}  // namespace tamzil::agents
