// The bus event sink: sequence numbers, the done frame, the turn's sleep hold.
#include "Tamzil_Host/Agents/Turns/NatsAgentEventSink.hpp"

#include "Platform/Text/Utf8Cut.hpp"

#include <nlohmann/json.hpp>

namespace tamzil::agents {

namespace {

// The error event the phone shows in place of an event too large for the bus; the turn goes on.
std::string oversizedEventSubstitute(const v1::agent::AgentTurnEnvelope& envelope, std::size_t bytes) {
    v1::agent::AgentTurnEnvelope substitute;
    substitute.set_turn_id(envelope.turn_id());
    substitute.set_agent(envelope.agent());
    substitute.set_kind(v1::agent::AGENT_TURN_EVENT);
    substitute.set_seq(envelope.seq());
    const nlohmann::json event = {
        {"type", "__error__"},
        {"message", "An event of " + std::to_string(bytes) + " bytes was too large to send and was left out."}};
    substitute.mutable_event()->set_payload(event.dump());
    std::string encoded;
    if (!substitute.SerializeToString(&encoded)) return {};
    return encoded;
}

// What a done substitute keeps of its error text, cut between two characters.
constexpr std::size_t doneSubstituteKeptBytes = 1000;

// A done frame too large for the bus still ends the turn: its error text cut short and a
// session id that long left out (a cut one would name another session). The turn id is
// the phone's own, which its start carried on the same bus.
std::string oversizedDoneSubstitute(const v1::agent::AgentTurnEnvelope& envelope) {
    v1::agent::AgentTurnEnvelope substitute = envelope;
    auto& done = *substitute.mutable_done();
    std::string& error = *done.mutable_error();
    error.resize(platform::Utf8Cut::toBytes(error, doneSubstituteKeptBytes).size());
    if (done.session_id().size() > doneSubstituteKeptBytes) done.clear_session_id();
    std::string encoded;
    if (!substitute.SerializeToString(&encoded)) return {};
    return encoded;
}

}  // namespace

NatsAgentEventSink::Dependencies NatsAgentEventSink::sharedDependencies() {
    return {AgentFramesLane::shared(), LiveTurns::shared(), host::SleepAssertion::shared()};
}

std::optional<std::string> NatsAgentEventSink::sleepPath(const v1::agent::AgentTurnStart& start) {
    if (!start.has_workspace() || start.workspace().cwd().empty()) return std::nullopt;
    return start.workspace().cwd();
}

NatsAgentEventSink::NatsAgentEventSink(AgentKind agent, std::string turnId, std::string userId,
                                       std::optional<std::string> sleepPath, Dependencies dependencies, LiveTurnEntry entry)
    : agent_(agent), turnId_(std::move(turnId)), userId_(std::move(userId)), deps_(dependencies), entry_(entry) {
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
    if (entry_ == LiveTurnEntry::owned) deps_.liveTurns.remove(turnId);
    deps_.liveTurns.closed(turnId_);
    sleepToken_->release();
}

bool NatsAgentEventSink::holdOutput(std::function<void()> resume) { return deps_.lane.holdProducer(std::move(resume)); }

void NatsAgentEventSink::queue(v1::agent::AgentTurnEnvelope& envelope, AgentFramesLane::Role role) {
    envelope.set_seq(nextSeq_++);
    std::string bytes;
    // A frame that cannot be encoded is dropped; its number stays used.
    if (!envelope.SerializeToString(&bytes)) return;
    std::string substitute;
    if (bytes.size() >= substituteFromBytes && role == AgentFramesLane::Role::event)
        substitute = oversizedEventSubstitute(envelope, bytes.size());
    else if (bytes.size() >= substituteFromBytes && role == AgentFramesLane::Role::done)
        substitute = oversizedDoneSubstitute(envelope);
    deps_.lane.publish(userId_, turnId_, std::move(bytes), role, std::move(substitute));
}

}  // namespace tamzil::agents
