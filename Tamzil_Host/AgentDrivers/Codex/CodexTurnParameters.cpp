// CodexTurnParameters: the runtime-mode and model-option tables and the thread and turn parameters built from them.
#include "Tamzil_Host/AgentDrivers/Codex/CodexTurnParameters.hpp"

#include <algorithm>
#include <cctype>

namespace tamzil::drivers {

namespace {

constexpr std::string_view codexFullAccess = "full-access";
constexpr std::string_view codexAutoAcceptEdits = "auto-accept-edits";

bool codexModeIs(const std::optional<std::string>& runtimeMode, std::string_view mode) {
    return runtimeMode && *runtimeMode == mode;
}

const std::string* codexTextMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

}  // namespace

const std::map<std::string, CodexTurnParameters::ModelOptionField, std::less<>>& CodexTurnParameters::modelOptionFields() {
    static const std::map<std::string, ModelOptionField, std::less<>> fields = {
        {"reasoningLevel", {FieldKind::turnParam, "effort", nullptr}},
        {"fastMode",
         {FieldKind::turnParam, "speedTier",
          [](const nlohmann::json& value) -> std::optional<nlohmann::json> {
              if (value.is_boolean() && value.get<bool>()) return nlohmann::json("fast");
              return std::nullopt;
          }}},
    };
    return fields;
}

std::string CodexTurnParameters::approvalPolicy(const std::optional<std::string>& runtimeMode) {
    if (codexModeIs(runtimeMode, codexFullAccess)) return "never";
    if (codexModeIs(runtimeMode, codexAutoAcceptEdits)) return "on-request";
    return "untrusted";
}

std::string CodexTurnParameters::threadSandbox(const std::optional<std::string>& runtimeMode) {
    return codexModeIs(runtimeMode, codexFullAccess) ? "danger-full-access" : "workspace-write";
}

nlohmann::json CodexTurnParameters::sandboxPolicy(const std::optional<std::string>& runtimeMode) {
    return {{"type", codexModeIs(runtimeMode, codexFullAccess) ? "dangerFullAccess" : "workspaceWrite"}};
}

std::optional<std::string> CodexTurnParameters::autoDecision(const std::optional<std::string>& runtimeMode, std::string_view method) {
    if (codexModeIs(runtimeMode, codexFullAccess)) return "accept";
    if (codexModeIs(runtimeMode, codexAutoAcceptEdits) && isFileChangeMethod(method)) return "accept";
    return std::nullopt;
}

bool CodexTurnParameters::isFileChangeMethod(std::string_view method) {
    std::string lowered(method);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    return lowered.find("filechange") != std::string::npos || lowered.find("file_change") != std::string::npos;
}

std::optional<std::string> CodexTurnParameters::threadIdFromResult(const nlohmann::json& result) {
    if (!result.is_object()) return std::nullopt;
    if (const auto thread = result.find("thread"); thread != result.end())
        if (const auto* id = codexTextMember(*thread, "id")) return *id;
    if (const auto* id = codexTextMember(result, "threadId")) return *id;
    return std::nullopt;
}

void CodexTurnParameters::applyModelOptions(const nlohmann::json& modelOptions, nlohmann::json& params) {
    if (!modelOptions.is_object()) return;
    const auto& fields = modelOptionFields();
    for (const auto& [key, value] : modelOptions.items()) {
        const auto field = fields.find(key);
        if (field == fields.end()) continue;
        std::optional<nlohmann::json> parameter = value;
        if (field->second.transform) parameter = field->second.transform(value);
        if (!parameter || parameter->is_null()) continue;
        params[field->second.parameter] = std::move(*parameter);
    }
}

nlohmann::json CodexTurnParameters::collaborationMode(bool plan, const std::optional<std::string>& model, const nlohmann::json& effort) {
    return {{"mode", plan ? "plan" : "default"},
            {"settings", {{"model", model.value_or(defaultCollaborationModel)}, {"reasoning_effort", effort}}}};
}

bool CodexTurnParameters::isPlanMode(const nlohmann::json& modelOptions) {
    const auto* mode = codexTextMember(modelOptions, "mode");
    return mode && *mode == "plan";
}

nlohmann::json CodexTurnParameters::input(const std::string& prompt, const std::vector<agents::FetchedAttachment>& attachments) {
    nlohmann::json items = nlohmann::json::array();
    items.push_back({{"type", "text"}, {"text", prompt}});
    for (const auto& attachment : attachments) {
        if (attachment.mediaType.rfind("image/", 0) != 0 || attachment.base64.empty()) continue;
        items.push_back({{"type", "image"}, {"url", "data:" + attachment.mediaType + ";base64," + attachment.base64}});
    }
    return items;
}

nlohmann::json CodexTurnParameters::threadParams(const Turn& turn, const std::string& cwd) {
    nlohmann::json params = {{"cwd", cwd}, {"approvalPolicy", approvalPolicy(turn.runtimeMode)},
                             {"sandbox", threadSandbox(turn.runtimeMode)}};
    if (turn.model) params["model"] = *turn.model;
    if (turn.mcpServers) params["config"] = {{"mcp_servers", *turn.mcpServers}};
    return params;
}

nlohmann::json CodexTurnParameters::turnParams(const Turn& turn, const std::string& threadId, nlohmann::json input) {
    nlohmann::json params = {{"threadId", threadId},
                             {"input", std::move(input)},
                             {"approvalPolicy", approvalPolicy(turn.runtimeMode)},
                             {"sandboxPolicy", sandboxPolicy(turn.runtimeMode)},
                             {"effort", defaultEffort}};
    applyModelOptions(turn.modelOptions, params);
    if (turn.model) params["model"] = *turn.model;
    const auto& effort = params["effort"];
    const nlohmann::json effortText = effort.is_string() ? effort : nlohmann::json(defaultEffort);
    params["collaborationMode"] = collaborationMode(isPlanMode(turn.modelOptions), turn.model, effortText);
    return params;
}

}  // namespace tamzil::drivers
