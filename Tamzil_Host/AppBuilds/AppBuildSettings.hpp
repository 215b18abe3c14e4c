// The over-the-air settings of app builds: the install-manifest link base and the relay domain.
#pragma once

#include <string>

namespace tamzil::host {

class AppBuildSettings {
public:
    static constexpr const char* otaLinkBaseUrlVariable = "TAMZIL_OTA_LINK_BASE_URL";
    static constexpr const char* otaRelayDomainVariable = "TAMZIL_OTA_RELAY_DOMAIN";

    // The https base of install-manifest links, ending in "/ota/"; empty when not set.
    static std::string otaLinkBaseUrl();
    // The domain of the per-host relay (the host is "ota-<host device id>.<domain>"); empty when not set.
    static std::string otaRelayDomain();
};

}  // namespace tamzil::host
