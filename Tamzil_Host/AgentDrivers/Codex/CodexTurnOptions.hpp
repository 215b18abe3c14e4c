// What a Codex turn reads from its context: model, session to resume, API key, runtime mode and model options.
#pragma once

#include "Tamzil_Host/Agents/Model/AgentTurnContext.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tamzil::drivers {

struct CodexTurnOptions {
    std::optional<std::string> model;
    std::optional<std::string> sessionId;
    std::optional<std::string> apiKey;
    // "permissionMode", else "runtimeMode", each only when a non-empty text.
    std::optional<std::string> runtimeMode;
    nlohmann::json modelOptions = nlohmann::json::object();

    static CodexTurnOptions of(const agents::AgentTurnContext& context);
};

}  // namespace tamzil::drivers
