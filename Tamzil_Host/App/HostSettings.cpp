// Build-time settings with their environment overrides.
#include "Tamzil_Host/App/HostSettings.hpp"

#include "Platform/Files/EnvironmentSetting.hpp"

#include "Tamzil_Host/Identity/DeviceToken.hpp"
#include "Tamzil_Host/Identity/WebApi.hpp"

#include <cstdlib>

namespace tamzil::app {

std::string HostSettings::overridden(const char* variable, std::string_view builtIn) {
    return platform::environmentSetting(variable, builtIn);
}

std::string HostSettings::busUrl() { return overridden(busUrlVariable, TAMZIL_BUS_URL); }

std::string HostSettings::webApiBaseAddress() {
    return overridden(webApiBaseAddressVariable, identity::WebApi::configuredBaseAddress());
}

std::string HostSettings::deviceTokenVerificationKeyPem() {
    return overridden(deviceTokenVerificationKeyVariable, identity::DeviceToken::builtInVerificationKeyPem());
}

std::vector<std::string> HostSettings::missing() {
    std::vector<std::string> variables;
    if (busUrl().empty()) variables.emplace_back(busUrlVariable);
    if (webApiBaseAddress().empty()) variables.emplace_back(webApiBaseAddressVariable);
    if (deviceTokenVerificationKeyPem().empty()) variables.emplace_back(deviceTokenVerificationKeyVariable);
    return variables;
}

std::string HostSettings::missingLine(std::string_view variable) {
    return std::string(variable) + " is not set (see \"" + readmeSection + "\" in README.md)";
}

std::string HostSettings::missingNotice(const std::vector<std::string>& variables) {
    std::string notice = "Tamzil Host cannot sign in until it has its settings.";
    for (const auto& variable : variables) {
        notice += '\n';
        notice += missingLine(variable);
    }
    return notice;
}

}  // namespace tamzil::app
