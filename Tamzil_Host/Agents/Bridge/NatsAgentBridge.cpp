// The agent bus bridge: subscriptions, start verification and refusals, hand-over to turn control.
#include "Tamzil_Host/Agents/Bridge/NatsAgentBridge.hpp"

#include "Platform/SystemLog/StandardOutputLine.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Platform/Text/Utf8Cut.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "Tamzil_Host/Agents/Model/AgentKindNames.hpp"
#include "Tamzil_Host/Agents/Turns/AgentFrameSubjects.hpp"
#include "Tamzil_Host/Agents/Turns/NatsAgentEventSink.hpp"
#include "Tamzil_Host/Identity/PairingEnforcer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdio>

namespace tamzil::agents {

namespace asio = boost::asio;

namespace {

// How much of a refused turn id a log line shows.
constexpr std::size_t loggedTurnIdLength = 120;

std::string frameKindText(int kind) {
    const std::string& name = v1::agent::AgentTurnFrameKind_Name(kind);
    if (!name.empty()) return name;
    return "UNRECOGNIZED(" + std::to_string(kind) + ")";
}

std::string frameTextMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void printToStandardOutput(const std::string& line) { platform::StandardOutputLine::write(line); }

}  // namespace

std::shared_ptr<NatsAgentBridge> NatsAgentBridge::create(Dependencies dependencies) {
    return std::shared_ptr<NatsAgentBridge>(new NatsAgentBridge(std::move(dependencies)));
}

NatsAgentBridge::NatsAgentBridge(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.lane) deps_.lane = &AgentFramesLane::shared();
    if (!deps_.liveTurns) deps_.liveTurns = &LiveTurns::shared();
    if (!deps_.sleepAssertion) deps_.sleepAssertion = &host::SleepAssertion::shared();
    if (!deps_.logger) deps_.logger = &host::RemoteLogger::shared();
    if (!deps_.printLine) deps_.printLine = printToStandardOutput;
}

void NatsAgentBridge::attach(std::shared_ptr<bus::BusConnection> connection, const std::string& userId) {
    detach();
    const std::string dispatch = AgentFrameSubjects::dispatch(userId, deps_.hostDeviceId);
    const std::string steer = AgentFrameSubjects::steer(userId, deps_.hostDeviceId);
    auto dispatchStream = connection->subscribe(dispatch);
    auto steerStream = connection->subscribe(steer);
    const std::weak_ptr<NatsAgentBridge> weak = weak_from_this();
    const auto failure = [weak](const std::string& description) {
        const auto self = weak.lock();
        if (!self) return;
        host::LogMetadata metadata = host::LogMetadata::object();
        metadata["error"] = description;
        self->log("error", busCategory, "agent bridge subscription ended", metadata);
    };
    auto dispatchTask = host::HostTask::make(deps_.mainExecutor);
    auto steerTask = host::HostTask::make(deps_.mainExecutor);
    {
        std::lock_guard lock(mutex_);
        connection_ = connection;
        dispatchTask_ = dispatchTask;
        steerTask_ = steerTask;
    }
    auto dispatchShared = std::make_shared<bus::BusStream<bus::BusMessage>>(std::move(dispatchStream));
    auto steerShared = std::make_shared<bus::BusStream<bus::BusMessage>>(std::move(steerStream));
    dispatchTask->start(
        [weak, dispatchShared, userId](host::HostTask::CancelledFlag cancelled) {
            return consume(weak, std::move(*dispatchShared), Inbound::dispatch, std::move(cancelled), userId);
        },
        failure);
    steerTask->start(
        [weak, steerShared, userId](host::HostTask::CancelledFlag cancelled) {
            return consume(weak, std::move(*steerShared), Inbound::steer, std::move(cancelled), userId);
        },
        failure);
    deps_.lane->attach(std::move(connection), userId);
    host::LogMetadata metadata = host::LogMetadata::object();
    metadata["dispatch"] = dispatch;
    metadata["steer"] = steer;
    log("info", busCategory, "agent bridge attached to bus", metadata);
}

void NatsAgentBridge::detach() {
    std::shared_ptr<host::HostTask> dispatchTask;
    std::shared_ptr<host::HostTask> steerTask;
    {
        std::lock_guard lock(mutex_);
        dispatchTask = std::move(dispatchTask_);
        steerTask = std::move(steerTask_);
        connection_.reset();
    }
    deps_.lane->detach();
    if (dispatchTask) dispatchTask->cancel();
    if (steerTask) steerTask->cancel();
}

void NatsAgentBridge::publishFrame(const std::string& userId, const std::string& turnId, std::string payload,
                                   AgentFramesLane::Role role) {
    deps_.lane->publish(userId, turnId, std::move(payload), role);
}

// One message at a time; a start only queues itself on the start lane.
asio::awaitable<void> NatsAgentBridge::consume(std::weak_ptr<NatsAgentBridge> weak, bus::BusStream<bus::BusMessage> stream,
                                               Inbound inbound, host::HostTask::CancelledFlag cancelled, std::string userId) {
    const Session session{std::move(userId), std::make_shared<StartLane>(), cancelled};
    for (;;) {
        auto message = co_await stream.next();
        if (!message || cancelled->load()) co_return;
        const auto self = weak.lock();
        if (!self) continue;
        if (inbound == Inbound::steer) {
            self->handleSteer(*message);
            continue;
        }
        auto handling = self->handleDispatch(std::move(*message), session);
        co_await std::move(handling);
    }
}

// The starts of one session, one after the other, each once the one before it was handled.
asio::awaitable<void> NatsAgentBridge::drainStarts(std::weak_ptr<NatsAgentBridge> weak, Session session) {
    auto& lane = *session.starts;
    while (!lane.waiting.empty() && !session.cancelled->load()) {
        QueuedStart next = std::move(lane.waiting.front());
        lane.waiting.pop_front();
        const auto self = weak.lock();
        if (!self) continue;
        auto handling = self->handleStart(std::move(next), session.userId);
        co_await std::move(handling);
    }
    lane.waiting.clear();
    lane.draining = false;
}

asio::awaitable<void> NatsAgentBridge::handleDispatch(bus::BusMessage message, const Session& session) {
    v1::agent::AgentTurnEnvelope envelope;
    std::string failure;
    try {
        envelope = proto::decode<v1::agent::AgentTurnEnvelope>(message.payload);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure.empty()) {
        host::LogMetadata metadata = host::LogMetadata::object();
        metadata["subject"] = message.subject;
        log("error", category, "dispatch failed: " + failure, metadata);
        co_return;
    }
    if (envelope.kind() == v1::agent::AGENT_TURN_START) {
        session.starts->waiting.push_back(QueuedStart{std::move(envelope), std::move(message)});
        if (session.starts->draining) co_return;
        session.starts->draining = true;
        asio::co_spawn(deps_.mainExecutor, drainStarts(weak_from_this(), session), asio::detached);
        co_return;
    }
    noteControl(envelope);
    if (envelope.kind() == v1::agent::AGENT_TURN_CANCEL && dropWaitingStart(envelope, session)) co_return;
    auto handling = handOver(std::move(envelope), session.userId, std::move(message.subject));
    co_await std::move(handling);
}

asio::awaitable<void> NatsAgentBridge::handleStart(QueuedStart start, std::string userId) {
    bool admitted = false;
    try {
        admitted = co_await admitStart(start.envelope, start.message, userId);
    } catch (const std::exception& error) {
        // The start is refused; the subscription serves on.
        host::LogMetadata metadata = host::LogMetadata::object();
        metadata["turnId"] = platform::Utf8Cut::forLog(start.envelope.turn_id(), loggedTurnIdLength);
        metadata["error"] = error.what();
        log("error", category, "dispatch START not verified", metadata);
        refuseStart(start.envelope, userId, unverifiedReason);
    }
    if (!admitted) co_return;
    auto handling = handOver(std::move(start.envelope), std::move(userId), std::move(start.message.subject));
    co_await std::move(handling);
}

asio::awaitable<void> NatsAgentBridge::handOver(v1::agent::AgentTurnEnvelope envelope, std::string userId, std::string subject) {
    std::string failure;
    try {
        auto handling = deps_.turnControl.handle(std::move(envelope), std::move(userId));
        co_await std::move(handling);
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    host::LogMetadata metadata = host::LogMetadata::object();
    metadata["subject"] = subject;
    log("error", category, "dispatch failed: " + failure, metadata);
}

bool NatsAgentBridge::dropWaitingStart(const v1::agent::AgentTurnEnvelope& cancel, const Session& session) {
    auto& waiting = session.starts->waiting;
    const auto found = std::find_if(waiting.begin(), waiting.end(), [&](const QueuedStart& start) {
        return start.envelope.turn_id() == cancel.turn_id() && start.envelope.agent() == cancel.agent();
    });
    if (found == waiting.end()) return false;
    const v1::agent::AgentTurnEnvelope dropped = std::move(found->envelope);
    waiting.erase(found);
    host::LogMetadata metadata = host::LogMetadata::object();
    metadata["turnId"] = platform::Utf8Cut::forLog(dropped.turn_id(), loggedTurnIdLength);
    metadata["agent"] = agentKindLogText(dropped.agent());
    log("info", category, "dispatch START cancelled before its turn", metadata);
    answerWithDone(dropped, session.userId, 130, "");
    return true;
}

asio::awaitable<bool> NatsAgentBridge::admitStart(const v1::agent::AgentTurnEnvelope& envelope,
                                                  const bus::BusMessage& message, const std::string& userId) {
    if (refusedForItsId(envelope, userId)) co_return false;
    // Signatures cover the user id as the dispatch subject carries it; the phone must be
    // paired under the session's own user.
    auto verifying =
        deps_.gates->verifyAgentStart(envelope, message, AgentFrameSubjects::userIdOf(message.subject), userId);
    const auto refusal = co_await std::move(verifying);
    if (refusal) {
        refuseStart(envelope, userId, *refusal);
        co_return false;
    }
    // A scheduled start's check may have waited: a turn of its id may have begun meanwhile.
    if (refusedForItsId(envelope, userId)) co_return false;
    const auto& start = envelope.start();
    deps_.liveTurns->record(envelope.turn_id(), start.has_workspace() ? start.workspace().cwd() : std::string());
    co_return true;
}

bool NatsAgentBridge::refusedForItsId(const v1::agent::AgentTurnEnvelope& envelope, const std::string& userId) {
    // No frame can be sent for an id this long: the server would end the connection over its subject.
    if (envelope.turn_id().size() > bus::BusSubjects::maxCallerSubjectBytes) {
        refuseStart(envelope, userId, longTurnIdReason);
        return true;
    }
    // No turn can be kept, nor a frame sent, for an id of an empty key.
    if (LiveTurns::key(envelope.turn_id()).empty()) {
        refuseStart(envelope, userId, blankTurnIdReason);
        return true;
    }
    // One key, one turn: a second start would answer on the running turn's frames, or
    // take its place in the engine and in LiveTurns.
    if (deps_.liveTurns->isOpen(envelope.turn_id())) {
        refuseStart(envelope, userId, runningTurnReason);
        return true;
    }
    return false;
}

void NatsAgentBridge::refuseStart(const v1::agent::AgentTurnEnvelope& envelope, const std::string& userId,
                                  const std::string& reason) {
    host::LogMetadata metadata = host::LogMetadata::object();
    // A refused id may be as long as the message that carried it.
    metadata["turnId"] = platform::Utf8Cut::forLog(envelope.turn_id(), loggedTurnIdLength);
    metadata["agent"] = agentKindLogText(envelope.agent());
    metadata["reason"] = reason;
    log("warning", category, "dispatch START rejected", metadata);
    answerWithDone(envelope, userId, 1, reason);
}

void NatsAgentBridge::answerWithDone(const v1::agent::AgentTurnEnvelope& envelope, const std::string& userId, std::int32_t exitCode,
                                     const std::string& error) {
    // A running turn's subject is never answered on; a blank id, or one too long to publish on, has no subject.
    const std::string& turnId = envelope.turn_id();
    if (turnId.size() > bus::BusSubjects::maxCallerSubjectBytes || AgentFrameSubjects::token(turnId).empty() || deps_.liveTurns->isSubjectOpen(turnId))
        return;
    NatsAgentEventSink sink(envelope.agent(), envelope.turn_id(), userId, NatsAgentEventSink::sleepPath(envelope.start()),
                            {*deps_.lane, *deps_.liveTurns, *deps_.sleepAssertion}, NatsAgentEventSink::LiveTurnEntry::none);
    sink.done(envelope.turn_id(), exitCode, error, "");
}

void NatsAgentBridge::noteControl(const v1::agent::AgentTurnEnvelope& envelope) {
    host::LogMetadata metadata = host::LogMetadata::object();
    metadata["kind"] = frameKindText(envelope.kind());
    metadata["turnId"] = platform::Utf8Cut::forLog(envelope.turn_id(), loggedTurnIdLength);
    metadata["agent"] = agentKindLogText(envelope.agent());
    if (envelope.kind() == v1::agent::AGENT_TURN_APPROVAL_RESPONSE)
        metadata["controlId"] = envelope.approval_response().approval_id();
    else if (envelope.kind() == v1::agent::AGENT_TURN_USER_INPUT_RESPONSE)
        metadata["controlId"] = envelope.user_input_response().request_id();
    log("info", category, "dispatch control received", metadata);
}

void NatsAgentBridge::handleSteer(const bus::BusMessage& message) {
    const auto parsed = platform::BoundedJson::parse(message.payload);
    std::string turnId;
    if (parsed && parsed->is_object())
        turnId = std::string(platform::UnicodeText::trimWhitespaceAndNewlines(frameTextMember(*parsed, "turnId")));
    if (turnId.empty()) {
        print("[NatsAgentBridge] steer: malformed payload");
        return;
    }
    try {
        deps_.turnControl.steer(turnId, frameTextMember(*parsed, "text"), frameTextMember(*parsed, "agent"));
    } catch (const std::exception& error) {
        print("[NatsAgentBridge] steer not applied (turn " + turnId + "): " + error.what());
    }
}

void NatsAgentBridge::log(std::string_view level, std::string_view logCategory, std::string_view message,
                          const host::LogMetadata& metadata) const {
    deps_.logger->log(level, logCategory, message, metadata);
}

void NatsAgentBridge::print(const std::string& line) const { deps_.printLine(line); }

}  // namespace tamzil::agents
