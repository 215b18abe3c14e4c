// The bus event sink: sequence numbers, the done frame, the turn's sleep hold.
#include "Tamzil_Host/Agents/Turns/NatsAgentEventSink.hpp"

namespace tamzil::agents {

NatsAgentEventSink::Dependencies NatsAgentEventSink::sharedDependencies() {
    return {AgentFramesLane::shared(), LiveTurns::shared(), host::SleepAssertion::shared()};
}

std::optional<std::string> NatsAgentEventSink::sleepPath(const v1::agent::AgentTurnStart& start) {
    if (!start.has_workspace() || start.workspace().cwd().empty()) return std::nullopt;
    return start.workspace().cwd();
}

NatsAgentEventSink::NatsAgentEventSink(AgentKind agent, std::string turnId, std::string userId,
                                       std::optional<std::string> sleepPath, Dependencies dependencies)
    : agent_(agent), turnId_(std::move(turnId)), userId_(std::move(userId)), deps_(dependencies) {
    sleepToken_ = deps_.sleepAssertion.acquire(sleepReason, std::move(sleepPath));
    deps_.liveTurns.opened(turnId_);
}

NatsAgentEventSink::~NatsAgentEventSink() {
    std::lock_guard lock(mutex_);
    if (!doneSent_) deps_.liveTurns.closed(turnId_);
}

void NatsAgentEventSink::emit(const std::string& turnId, std::string payload) {
    v1::agent::AgentTurnEnvelope envelope;
    envelope.set_turn_id(turnId);
    envelope.set_agent(agent_);
    envelope.set_kind(v1::agent::AGENT_TURN_EVENT);
    envelope.mutable_event()->set_payload(std::move(payload));
    std::lock_guard lock(mutex_);
    if (doneSent_) return;
    queue(envelope, AgentFramesLane::Role::event);
}

void NatsAgentEventSink::done(const std::string& turnId, std::int32_t exitCode, const std::string& error,
                              const std::string& sessionId) {
    v1::agent::AgentTurnEnvelope envelope;
    envelope.set_turn_id(turnId);
    envelope.set_agent(agent_);
    envelope.set_kind(v1::agent::AGENT_TURN_DONE);
    auto& body = *envelope.mutable_done();
    body.set_exit_code(exitCode);
    body.set_error(error);
    body.set_session_id(sessionId);
    {
        std::lock_guard lock(mutex_);
        if (doneSent_) return;
        doneSent_ = true;
        queue(envelope, AgentFramesLane::Role::done);
    }
    deps_.liveTurns.remove(turnId);
    deps_.liveTurns.closed(turnId_);
    sleepToken_->release();
}

bool NatsAgentEventSink::holdOutput(std::function<void()> resume) { return deps_.lane.holdProducer(std::move(resume)); }

void NatsAgentEventSink::queue(v1::agent::AgentTurnEnvelope& envelope, AgentFramesLane::Role role) {
    envelope.set_seq(nextSeq_++);
    std::string bytes;
    // A frame that cannot be encoded is dropped; its number stays used.
    if (!envelope.SerializeToString(&bytes)) return;
    deps_.lane.publish(userId_, turnId_, std::move(bytes), role);
}

}  // namespace tamzil::agents
