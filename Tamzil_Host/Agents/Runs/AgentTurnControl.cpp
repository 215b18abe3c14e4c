// Turn control: the start sequence with its acknowledgement and sink, cancel, response delivery and steer.
#include "Tamzil_Host/Agents/Runs/AgentTurnControl.hpp"

#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"
#include "Tamzil_Host/Agents/Runs/TurnOptions.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <algorithm>
#include <cctype>

namespace tamzil::agents {

namespace asio = boost::asio;
using host::BrokerError;
using bus::BusErrorCode;

namespace {

// Provider secrets a start may carry; the acknowledgement never echoes them.
constexpr const char* acknowledgementSecrets[] = {"apiKey", "githubToken"};

std::string trimmedField(const std::string& text) { return std::string(platform::UnicodeText::trimWhitespaceAndNewlines(text)); }

std::string transportName(v1::agent::AgentEventTransport transport) {
    switch (transport) {
        case v1::agent::AGENT_EVENT_TRANSPORT_UNSPECIFIED: return "unspecified";
        case v1::agent::AGENT_EVENT_TRANSPORT_GRPC: return "grpc";
        case v1::agent::AGENT_EVENT_TRANSPORT_WS: return "ws";
        default: return "unrecognized(" + std::to_string(static_cast<int>(transport)) + ")";
    }
}

std::string receivedDetail(const v1::agent::AgentTurnStart& start) {
    const std::string cwd = start.cwd().empty() ? std::string(".") : start.cwd();
    const std::string model = start.model().empty() ? std::string("-") : start.model();
    return "transport=" + transportName(start.event_transport()) + " cwd=" + cwd + " model=" + model;
}

nlohmann::ordered_json serverList(const v1::agent::AgentTurnStart& start) {
    auto servers = nlohmann::ordered_json::array();
    for (const auto& server : start.mcp_servers()) servers.push_back({{"id", server.id()}, {"label", server.label()}});
    return servers;
}

bool isAnswerValue(const nlohmann::json& value) {
    if (value.is_string()) return true;
    if (!value.is_array()) return false;
    return std::all_of(value.begin(), value.end(), [](const nlohmann::json& item) { return item.is_string(); });
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

AgentTurnControl::AgentTurnControl(Parts parts) : parts_(std::move(parts)) {}

asio::awaitable<void> AgentTurnControl::handleTurnControl(v1::agent::AgentTurnEnvelope envelope, std::string userId) {
    switch (envelope.kind()) {
        case v1::agent::AGENT_TURN_START: {
            auto starting = startSequence(std::move(envelope), std::move(userId));
            co_await std::move(starting);
            co_return;
        }
        case v1::agent::AGENT_TURN_CANCEL: cancelTurn(envelope); co_return;
        case v1::agent::AGENT_TURN_APPROVAL_RESPONSE: {
            auto delivering = deliverApprovalResponse(envelope.approval_response(), envelope.turn_id());
            co_await std::move(delivering);
            co_return;
        }
        case v1::agent::AGENT_TURN_USER_INPUT_RESPONSE: deliverUserInputResponse(envelope.user_input_response()); co_return;
        default: throw BrokerError::application("unsupported agent.turn control frame", BusErrorCode::invalidArgument);
    }
}

std::string AgentTurnControl::acknowledgement(const v1::agent::AgentTurnEnvelope& envelope) {
    const auto& options = envelope.start().provider_options_json();
    auto parsed = platform::BoundedJson::parse(options);
    bool carriesSecret = false;
    if (parsed && parsed->is_object())
        for (const char* key : acknowledgementSecrets) carriesSecret = parsed->erase(key) > 0 || carriesSecret;
    std::string bytes;
    if (!carriesSecret) {
        if (!envelope.SerializeToString(&bytes)) return {};
        return bytes;
    }
    v1::agent::AgentTurnEnvelope echoed = envelope;
    echoed.mutable_start()->set_provider_options_json(parsed->dump());
    if (!echoed.SerializeToString(&bytes)) return {};
    return bytes;
}

asio::awaitable<void> AgentTurnControl::startSequence(v1::agent::AgentTurnEnvelope envelope, std::string userId) {
    const std::string ack = acknowledgement(envelope);
    if (!ack.empty()) parts_.sinks.lane.publish(userId, envelope.turn_id(), ack, AgentFramesLane::Role::acknowledgement);
    auto sink = std::make_shared<NatsAgentEventSink>(envelope.agent(), envelope.turn_id(), userId,
                                                     NatsAgentEventSink::sleepPath(envelope.start()), parts_.sinks);
    std::exception_ptr failure;
    std::string description;
    try {
        auto starting = startTurn(envelope, sink);
        co_await std::move(starting);
    } catch (const std::exception& error) {
        failure = std::current_exception();
        description = error.what();
    }
    if (!failure) co_return;
    sink->done(envelope.turn_id(), 1, description, "");
    std::rethrow_exception(failure);
}

asio::awaitable<void> AgentTurnControl::startTurn(const v1::agent::AgentTurnEnvelope& envelope, std::shared_ptr<AgentEventSink> sink) {
    const std::string turnId = trimmedField(envelope.turn_id());
    if (turnId.empty()) throw BrokerError::application("turn_id is required", BusErrorCode::invalidArgument);
    const auto startTime = AgentStartClock::now();
    const auto& start = envelope.start();
    const std::string kindName = agentKindName(envelope.agent());
    logAgentStartPhase(kindName, turnId, "received", startTime, receivedDetail(start));
    parts_.logger.log("info", "agent", "MCP servers received",
                      {{"turnId", turnId}, {"count", start.mcp_servers_size()}, {"servers", serverList(start)}});
    const auto* entry = parts_.drivers.find(envelope.agent());
    if (!entry) {
        const auto unsupported = BrokerError::application("unsupported agent kind", BusErrorCode::invalidArgument);
        logAgentStartPhase("unknown", turnId, "failed before ack", startTime, std::string("error=") + unsupported.what());
        throw unsupported;
    }
    std::string failure;
    try {
        auto starting = AgentDriverTable::startTurn(*parts_.engine, *entry, turnId, start, std::move(sink));
        co_await std::move(starting);
    } catch (const std::exception& error) {
        failure = error.what();
        logAgentStartPhase(kindName, turnId, "failed before ack", startTime, "error=" + failure);
        throw;
    }
    logAgentStartPhase(kindName, turnId, "handler returned; acking", startTime, "");
}

void AgentTurnControl::cancelTurn(const v1::agent::AgentTurnEnvelope& envelope) {
    if (isCodingAgentKind(envelope.agent())) parts_.engine->cancel(envelope.turn_id());
}

std::string AgentTurnControl::normalizeApprovalDecision(const v1::agent::AgentTurnApprovalResponse& response) {
    const std::string decision = trimmedField(response.decision());
    if (decision == "accept" || decision == "acceptForSession" || decision == "decline") return decision;
    return response.approved() ? "accept" : "decline";
}

asio::awaitable<void> AgentTurnControl::deliverApprovalResponse(v1::agent::AgentTurnApprovalResponse response, std::string turnId) {
    const std::string approvalId = trimmedField(response.approval_id());
    if (approvalId.empty()) throw BrokerError::application("approval_id is required", BusErrorCode::invalidArgument);
    const std::string decision = normalizeApprovalDecision(response);
    auto resolving = parts_.approvals.resolve(approvalId, decision != "decline", decision, response.reason());
    const ApprovalResolution resolution = co_await std::move(resolving);
    const auto identity = parts_.approvals.identity(approvalId).value_or(ApprovalIdentity{});
    host::LogMetadata metadata{{"approvalId", approvalId},
                               {"decision", decision},
                               {"turnId", turnId},
                               {"status", std::string(approvalDeliveryStatusText(resolution.status))},
                               {"toolCallId", identity.toolCallId},
                               {"toolName", identity.toolName}};
    if (isDelivered(resolution.status)) {
        parts_.logger.log("info", "agent", "approval response delivered to bridge", metadata);
        co_return;
    }
    metadata["pendingIds"] = parts_.approvals.pendingIds();
    metadata["receiptIds"] = parts_.approvals.receiptIds();
    parts_.logger.log("error", "agent", "approval response not applied", metadata);
}

nlohmann::json AgentTurnControl::parseUserInputAnswers(const std::string& answersJson) {
    if (answersJson.empty()) return nlohmann::json::object();
    auto parsed = platform::BoundedJson::parse(answersJson);
    if (!parsed || !(parsed->is_object() || parsed->is_array()))
        throw BrokerError::application("answers_json is not valid JSON", BusErrorCode::invalidArgument);
    if (!parsed->is_object()) throw BrokerError::application("answers_json must be a JSON object", BusErrorCode::invalidArgument);
    for (const auto& [question, value] : parsed->items())
        if (!isAnswerValue(value))
            throw BrokerError::application("answers_json values must be strings or string arrays", BusErrorCode::invalidArgument);
    return std::move(*parsed);
}

void AgentTurnControl::deliverUserInputResponse(const v1::agent::AgentTurnUserInputResponse& response) {
    const std::string requestId = trimmedField(response.request_id());
    if (requestId.empty()) throw BrokerError::application("request_id is required", BusErrorCode::invalidArgument);
    const nlohmann::json answers = parseUserInputAnswers(response.answers_json());
    auto handler = parts_.userInputs.take(requestId);
    if (!handler) {
        parts_.logger.log("error", "agent", "user-input response dropped — requestId not pending",
                          {{"requestId", requestId}, {"pendingIds", parts_.userInputs.pendingIds()}});
        return;
    }
    (*handler)(answers);
    parts_.logger.log("info", "agent", "user-input response delivered to bridge", {{"requestId", requestId}, {"answerCount", answers.size()}});
}

void AgentTurnControl::steerTurn(const std::string& turnId, const std::string& text, const std::string& agent) {
    const std::string id = trimmedField(turnId);
    if (id.empty()) throw BrokerError::application("turn_id is required", BusErrorCode::invalidArgument);
    const std::string kind = lowered(agent);
    if (kind == "codex") {
        if (parts_.engine->steer(id, text)) return;
        throw BrokerError::application("no active steerable Codex turn", BusErrorCode::unavailable);
    }
    if (kind == "claude" || kind == "copilot" || kind == "cursor")
        throw BrokerError::application("steer not implemented", BusErrorCode::unsupported);
    throw BrokerError::application("unsupported agent for steer: " + agent, BusErrorCode::invalidArgument);
}

}  // namespace tamzil::agents
