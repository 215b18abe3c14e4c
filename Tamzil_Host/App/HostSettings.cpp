// Build-time settings with their environment overrides.
#include "Tamzil_Host/App/HostSettings.hpp"

#include "Tamzil_Host/Identity/DeviceToken.hpp"
#include "Tamzil_Host/Identity/WebApi.hpp"

#include <cstdlib>

namespace tamzil::app {

std::string HostSettings::overridden(const char* variable, std::string_view builtIn) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(builtIn);
}

std::string HostSettings::busUrl() { return overridden(busUrlVariable, TAMZIL_BUS_URL); }

std::string HostSettings::webApiBaseAddress() {
    return overridden(webApiBaseAddressVariable, identity::WebApi::configuredBaseAddress());
}

std::string HostSettings::deviceTokenVerificationKeyPem() {
    return overridden(deviceTokenVerificationKeyVariable, identity::DeviceToken::builtInVerificationKeyPem());
}

}  // namespace tamzil::app
