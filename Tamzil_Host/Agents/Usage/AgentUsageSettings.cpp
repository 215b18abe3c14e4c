// The usage services' addresses: build values with their environment overrides.
#include "Tamzil_Host/Agents/Usage/AgentUsageSettings.hpp"

#include "Platform/Files/EnvironmentSetting.hpp"
#include "Platform/Http/HttpsClient.hpp"

#ifndef TAMZIL_CLAUDE_USAGE_BASE_URL
#define TAMZIL_CLAUDE_USAGE_BASE_URL "https://api.anthropic.com"
#endif
#ifndef TAMZIL_CURSOR_DASHBOARD_BASE_URL
#define TAMZIL_CURSOR_DASHBOARD_BASE_URL "https://api2.cursor.sh"
#endif
#ifndef TAMZIL_COPILOT_API_BASE_URL
#define TAMZIL_COPILOT_API_BASE_URL "https://api.github.com"
#endif

namespace tamzil::agents {

AgentUsageSettings AgentUsageSettings::fromEnvironment() {
    return {platform::environmentSetting(claudeUsageVariable, TAMZIL_CLAUDE_USAGE_BASE_URL),
            platform::environmentSetting(cursorDashboardVariable, TAMZIL_CURSOR_DASHBOARD_BASE_URL),
            platform::environmentSetting(copilotApiVariable, TAMZIL_COPILOT_API_BASE_URL)};
}

std::string AgentUsageSettings::hostName(const std::string& baseAddress) {
    const auto address = platform::HttpsAddress::parse(baseAddress);
    return address ? address->host : baseAddress;
}

}  // namespace tamzil::agents
