// What a sidecar turn takes from its start request and provider options.
#pragma once

#include "Tamzil_Host/AgentDrivers/SidecarStartMessage.hpp"
#include "Tamzil_Host/Agents/Model/AgentTurnContext.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tamzil::drivers {

// Parsed afresh from the turn context wherever it is needed. An option counts
// only as a non-empty string; a non-empty field of the start request wins.
struct SidecarTurnOptions {
    std::optional<std::string> model;
    std::optional<std::string> sessionId;
    std::optional<std::string> systemPrompt;
    std::string workingDirectory;              // the option, else the turn's directory
    std::optional<std::string> runtimeMode;    // "permissionMode", else "runtimeMode"
    // Claude's own.
    std::optional<std::string> chatTitle;
    nlohmann::json modelOptions = nlohmann::json::object();
    // Copilot's own.
    std::optional<std::string> githubToken;
    std::optional<std::string> reasoningEffort;  // the "reasoningLevel" model option

    static SidecarTurnOptions parse(SidecarKind sidecar, const agents::AgentTurnContext& context);

    // The start message of the turn; githubToken goes in only when sendToken is true.
    SidecarStartMessage startMessage(const agents::AgentTurnContext& context, std::optional<nlohmann::json> mcpServers,
                                     bool sendToken) const;
};

}  // namespace tamzil::drivers
