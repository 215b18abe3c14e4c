// SidecarLineCodec: writing the host's sidecar messages and reading the sidecar's.
#include "Tamzil_Host/AgentDrivers/SidecarLineCodec.hpp"

#include "Tamzil_Host/Agents/AppServer/JsonLine.hpp"

#include <cstdint>
#include <limits>

namespace tamzil::drivers {

namespace {

using nlohmann::json;

void putWhenPresent(json& message, const char* key, const std::optional<std::string>& value) {
    if (value) message[key] = *value;
}

std::optional<std::string> stringMember(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool isTrue(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

json attachmentsOf(SidecarKind sidecar, const std::vector<agents::FetchedAttachment>& attachments) {
    json list = json::array();
    for (const auto& attachment : attachments)
        list.push_back(sidecar == SidecarKind::claude ? SidecarLineCodec::claudeAttachment(attachment)
                                                      : SidecarLineCodec::copilotAttachment(attachment));
    return list;
}

// A code that does not fit an exit status still reports a failure.
std::int32_t exitCodeOf(const json& message) {
    const auto found = message.find("exitCode");
    if (found == message.end() || !found->is_number_integer()) return 0;
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                   ? static_cast<std::int32_t>(found->get<std::uint64_t>())
                   : 1;
    const auto code = found->get<std::int64_t>();
    if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max()) return 1;
    return static_cast<std::int32_t>(code);
}

json objectsOf(const json& message, const char* key) {
    json objects = json::array();
    const auto found = message.find(key);
    if (found == message.end() || !found->is_array()) return objects;
    for (const auto& element : *found)
        if (element.is_object()) objects.push_back(element);
    return objects;
}

std::optional<SidecarMessage> eventMessage(const json& message) {
    const auto event = message.find("event");
    if (event == message.end() || !event->is_object()) return std::nullopt;
    return SidecarEvent{*event};
}

}  // namespace

json SidecarLineCodec::start(SidecarKind sidecar, const SidecarStartMessage& message) {
    const bool claude = sidecar == SidecarKind::claude;
    json start = json::object();
    start["type"] = "start";
    start["runId"] = message.runId;
    start["prompt"] = message.prompt;
    start["workingDirectory"] = message.workingDirectory;
    putWhenPresent(start, "model", message.model);
    putWhenPresent(start, "sessionId", message.sessionId);
    if (message.isResumed) start["isResumed"] = true;
    putWhenPresent(start, "systemPrompt", message.systemPrompt);
    putWhenPresent(start, claude ? "runtimeMode" : "permissionMode", message.runtimeMode);
    if (claude) {
        putWhenPresent(start, "chatTitle", message.chatTitle);
        start["modelOptions"] = message.modelOptions.is_object() ? message.modelOptions : json::object();
    } else {
        putWhenPresent(start, "reasoningEffort", message.reasoningEffort);
        putWhenPresent(start, "githubToken", message.githubToken);
    }
    if (!message.attachments.empty()) start["attachments"] = attachmentsOf(sidecar, message.attachments);
    if (message.mcpServers) start["mcpServers"] = *message.mcpServers;
    return start;
}

json SidecarLineCodec::cancel(const std::string& runId) {
    return {{"type", "cancel"}, {"runId", runId}};
}

std::optional<std::string> SidecarLineCodec::cancelLine(const std::string& runId) {
    try {
        return JsonLine::framed(cancel(runId));
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

json SidecarLineCodec::approvalResponse(const std::string& runId, const std::string& approvalId, bool approved,
                                        const std::string& decision, const std::string& reason) {
    return {{"type", "approval_response"}, {"runId", runId},       {"approvalId", approvalId},
            {"approved", approved},        {"decision", decision}, {"reason", reason}};
}

json SidecarLineCodec::userInputResponse(const std::string& runId, const std::string& requestId,
                                         const json& answers) {
    return {{"type", "user_input_response"}, {"runId", runId}, {"requestId", requestId}, {"answers", answers}};
}

json SidecarLineCodec::claudeAttachment(const agents::FetchedAttachment& attachment) {
    return {{"mediaType", attachment.mediaType},
            {"base64", attachment.base64},
            {"filename", attachment.filename},
            {"imageURL", attachment.imageURL.value_or("")}};
}

json SidecarLineCodec::copilotAttachment(const agents::FetchedAttachment& attachment) {
    return {{"type", "blob"},
            {"data", attachment.base64},
            {"mimeType", attachment.mediaType},
            {"displayName", attachment.filename}};
}

std::optional<SidecarMessage> SidecarLineCodec::decode(std::string_view line) {
    const auto message = JsonLine::parseObject(line);
    if (!message) return std::nullopt;
    const auto type = stringMember(*message, "type");
    if (!type) return std::nullopt;
    if (*type == "ready") return SidecarReady{};
    if (*type == "ack") return SidecarAck{isTrue(*message, "ok"), stringMember(*message, "error")};
    if (*type == "event") return eventMessage(*message);
    if (*type == "approval_ack")
        return SidecarApprovalAck{stringMember(*message, "approvalId"), isTrue(*message, "ok"),
                                  stringMember(*message, "error")};
    if (*type == "background_tasks") return SidecarBackgroundTasks{objectsOf(*message, "tasks")};
    if (*type == "done") return SidecarDone{exitCodeOf(*message), stringMember(*message, "error").value_or("")};
    return std::nullopt;
}

std::optional<SidecarApprovalRequest> SidecarLineCodec::approvalRequest(const json& event) {
    if (!event.is_object() || stringMember(event, "type") != "__approval_request__") return std::nullopt;
    auto approvalId = stringMember(event, "approvalId");
    if (!approvalId) return std::nullopt;
    return SidecarApprovalRequest{std::move(*approvalId), stringMember(event, "toolCallId").value_or(""),
                                  stringMember(event, "toolName").value_or("")};
}

std::optional<std::string> SidecarLineCodec::userInputRequestId(const json& event) {
    if (!event.is_object() || stringMember(event, "type") != "__user_input_request__") return std::nullopt;
    return stringMember(event, "requestId");
}

}  // namespace tamzil::drivers
