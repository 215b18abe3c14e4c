// The four coding agents the host knows: their programs and where their logins live.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::agents {

struct AgentSpec {
    std::string id;
    std::string name;
    // Looked up on the search path.
    std::string command;
    // Files or folders relative to the home folder whose presence shows a login, tried in order.
    std::vector<std::string> authPaths;
    // The generic-password service of an item that shows a login.
    std::optional<std::string> keychainService;

    // claude, codex, cursor, copilot: the order of every listing.
    static const std::vector<AgentSpec>& known();
    // The row whose id equals the text exactly; none for any other text.
    static const AgentSpec* find(std::string_view id);
};

}  // namespace tamzil::agents
