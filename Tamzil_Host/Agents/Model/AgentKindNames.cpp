// Kind names for texts and log metadata.
#include "Tamzil_Host/Agents/Model/AgentKindNames.hpp"

namespace tamzil::agents {

std::string agentKindName(AgentKind kind) {
    switch (kind) {
        case v1::agent::AGENT_KIND_CODEX: return "codex";
        case v1::agent::AGENT_KIND_CLAUDE: return "claude";
        case v1::agent::AGENT_KIND_COPILOT: return "copilot";
        case v1::agent::AGENT_KIND_CURSOR: return "cursor";
        default: return "unknown";
    }
}

std::string agentKindLogText(AgentKind kind) {
    switch (kind) {
        case v1::agent::AGENT_KIND_UNSPECIFIED: return "unspecified";
        case v1::agent::AGENT_KIND_TAMZIL: return "tamzil";
        case v1::agent::AGENT_KIND_CODEX:
        case v1::agent::AGENT_KIND_CLAUDE:
        case v1::agent::AGENT_KIND_COPILOT:
        case v1::agent::AGENT_KIND_CURSOR: return agentKindName(kind);
        default: return "UNRECOGNIZED(" + std::to_string(static_cast<int>(kind)) + ")";
    }
}

bool isCodingAgentKind(AgentKind kind) { return agentKindName(kind) != "unknown"; }

}  // namespace tamzil::agents
