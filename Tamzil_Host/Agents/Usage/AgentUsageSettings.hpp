// The addresses of the providers' usage services, each a build setting that one environment variable overrides.
#pragma once

#include <string>

namespace tamzil::agents {

struct AgentUsageSettings {
    static constexpr const char* claudeUsageVariable = "TAMZIL_CLAUDE_USAGE_BASE_URL";
    static constexpr const char* cursorDashboardVariable = "TAMZIL_CURSOR_DASHBOARD_BASE_URL";
    static constexpr const char* copilotApiVariable = "TAMZIL_COPILOT_API_BASE_URL";

    // "https://host[:port]" of the Claude OAuth usage endpoint.
    std::string claudeUsageBaseAddress;
    // "https://host[:port]" of the Cursor dashboard service.
    std::string cursorDashboardBaseAddress;
    // "https://host[:port]" of the GitHub API that serves the Copilot user endpoint.
    std::string copilotApiBaseAddress;

    // The build's values, each replaced by its variable when that is set and not empty.
    static AgentUsageSettings fromEnvironment();
    // The host name of an address ("api.github.com" of "https://api.github.com"), as the live texts name it.
    static std::string hostName(const std::string& baseAddress);
};

}  // namespace tamzil::agents
