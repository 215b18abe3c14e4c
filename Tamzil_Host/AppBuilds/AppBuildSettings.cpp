// AppBuildSettings: build values from CMake, each overridden by its environment variable.
#include "Tamzil_Host/AppBuilds/AppBuildSettings.hpp"

#include "Platform/Files/EnvironmentSetting.hpp"

namespace tamzil::host {

std::string AppBuildSettings::otaLinkBaseUrl() {
    return platform::environmentSetting(otaLinkBaseUrlVariable, TAMZIL_OTA_LINK_BASE_URL);
}

std::string AppBuildSettings::otaRelayDomain() {
    return platform::environmentSetting(otaRelayDomainVariable, TAMZIL_OTA_RELAY_DOMAIN);
}

}  // namespace tamzil::host
