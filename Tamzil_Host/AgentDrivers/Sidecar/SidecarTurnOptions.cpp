// SidecarTurnOptions: the turn options of the two sidecars and the start message built from them.
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarTurnOptions.hpp"

#include "Tamzil_Host/Agents/Runs/TurnOptions.hpp"

namespace tamzil::drivers {

namespace {

using agents::TurnOptions;

std::optional<std::string> option(const nlohmann::json& options, const char* key) {
    return TurnOptions::nonEmptyString(TurnOptions::member(options, key));
}

std::optional<std::string> requestOrOption(const std::string& requestField, const nlohmann::json& options, const char* key) {
    if (!requestField.empty()) return requestField;
    return option(options, key);
}

}  // namespace

SidecarTurnOptions SidecarTurnOptions::parse(SidecarKind sidecar, const agents::AgentTurnContext& context) {
    const nlohmann::json& options = context.options;
    SidecarTurnOptions parsed;
    parsed.model = requestOrOption(context.req.model(), options, "model");
    parsed.sessionId = requestOrOption(context.req.session_id(), options, "sessionId");
    parsed.systemPrompt = option(options, "systemPrompt");
    parsed.workingDirectory = option(options, "workingDirectory").value_or(context.cwd);
    parsed.runtimeMode = option(options, "permissionMode");
    if (!parsed.runtimeMode) parsed.runtimeMode = option(options, "runtimeMode");
    const nlohmann::json modelOptions = TurnOptions::extractModelOptions(options);
    if (sidecar == SidecarKind::claude) {
        parsed.chatTitle = option(options, "chatTitle");
        parsed.modelOptions = modelOptions;
    } else {
        parsed.githubToken = option(options, "githubToken");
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
