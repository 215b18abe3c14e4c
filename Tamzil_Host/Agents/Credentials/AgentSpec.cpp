// The table of known agents.
#include "Tamzil_Host/Agents/Credentials/AgentSpec.hpp"

namespace tamzil::agents {

const std::vector<AgentSpec>& AgentSpec::known() {
    static const std::vector<AgentSpec> table = {
        {"claude", "Claude Code", "claude", {".claude/.credentials.json", ".claude/credentials.json"},
         "Claude Code-credentials"},
        {"codex", "OpenAI Codex", "codex", {".codex/auth.json"}, std::nullopt},
        {"cursor", "Cursor CLI", "cursor-agent", {".config/cursor/auth.json", ".cursor/auth.json"}, "cursor-access-token"},
        {"copilot", "GitHub Copilot CLI", "copilot",
         {".copilot/config.json", ".config/github-copilot/apps.json", ".config/github-copilot/hosts.json"},
         std::nullopt},
    };
    return table;
}

const AgentSpec* AgentSpec::find(std::string_view id) {
    for (const auto& spec : known())
        if (spec.id == id) return &spec;
    return nullptr;
}

}  // namespace tamzil::agents
