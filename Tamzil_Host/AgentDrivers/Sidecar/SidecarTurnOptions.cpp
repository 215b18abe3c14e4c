// SidecarTurnOptions: the turn options of the two sidecars and the start message built from them.
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarTurnOptions.hpp"

#include "Tamzil_Host/Agents/Runs/TurnOptions.hpp"

namespace tamzil::drivers {

namespace {

using agents::TurnOptions;

std::optional<std::string> sidecarOption(const nlohmann::json& options, const char* key) {
    return TurnOptions::nonEmptyString(TurnOptions::member(options, key));
}

std::optional<std::string> sidecarRequestOrOption(const std::string& requestField, const nlohmann::json& options, const char* key) {
    if (!requestField.empty()) return requestField;
    return sidecarOption(options, key);
}

}  // namespace

SidecarTurnOptions SidecarTurnOptions::parse(SidecarKind sidecar, const agents::AgentTurnContext& context) {
    const nlohmann::json& options = context.options;
    SidecarTurnOptions parsed;
    parsed.model = sidecarRequestOrOption(context.req.model(), options, "model");
    parsed.sessionId = sidecarRequestOrOption(context.req.session_id(), options, "sessionId");
    parsed.systemPrompt = sidecarOption(options, "systemPrompt");
    parsed.workingDirectory = sidecarOption(options, "workingDirectory").value_or(context.cwd);
    parsed.runtimeMode = sidecarOption(options, "permissionMode");
    if (!parsed.runtimeMode) parsed.runtimeMode = sidecarOption(options, "runtimeMode");
    const nlohmann::json modelOptions = TurnOptions::extractModelOptions(options);
    if (sidecar == SidecarKind::claude) {
        parsed.chatTitle = sidecarOption(options, "chatTitle");
        parsed.modelOptions = modelOptions;
    } else {
        parsed.githubToken = sidecarOption(options, "githubToken");
        parsed.reasoningEffort = TurnOptions::nonEmptyString(TurnOptions::member(modelOptions, "reasoningLevel"));
    }
    return parsed;
}

SidecarStartMessage SidecarTurnOptions::startMessage(const agents::AgentTurnContext& context,
                                                     std::optional<nlohmann::json> mcpServers, bool sendToken) const {
    SidecarStartMessage message;
    message.runId = context.turnId;
    message.prompt = context.prompt;
    message.workingDirectory = workingDirectory;
    message.model = model;
    message.sessionId = sessionId;
    message.isResumed = context.req.is_resumed();
    message.systemPrompt = systemPrompt;
    message.runtimeMode = runtimeMode;
    message.attachments = context.attachments;
    message.mcpServers = std::move(mcpServers);
    message.chatTitle = chatTitle;
    message.modelOptions = modelOptions;
    message.reasoningEffort = reasoningEffort;
    if (sendToken) message.githubToken = githubToken;
    return message;
}

}  // namespace tamzil::drivers
