// The first message of a sidecar turn: what the agent is to do and how.
#pragma once

#include "Tamzil_Host/Agents/Model/FetchedAttachment.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tamzil::drivers {

// The two sidecars take the same start with a few keys of their own; the
// codec writes only the keys of the sidecar it addresses.
enum class SidecarKind { claude, copilot };

struct SidecarStartMessage {
    std::string runId;
    std::string prompt;
    std::string workingDirectory;
    std::optional<std::string> model;
    std::optional<std::string> sessionId;
    bool isResumed = false;  // written only when true
    std::optional<std::string> systemPrompt;
    // Claude's "runtimeMode", Copilot's "permissionMode": the same value.
    std::optional<std::string> runtimeMode;
    std::vector<agents::FetchedAttachment> attachments;  // written only when there are some
    std::optional<nlohmann::json> mcpServers;

    // Claude only.
    std::optional<std::string> chatTitle;
    nlohmann::json modelOptions = nlohmann::json::object();  // always written

    // Copilot only.
    std::optional<std::string> reasoningEffort;
    std::optional<std::string> githubToken;
};

}  // namespace tamzil::drivers
