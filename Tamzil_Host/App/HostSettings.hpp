// The addresses and key the host is built with, each overridable at start-up by one environment variable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamzil::app {

// A variable that is set and not empty wins over the value of the build.
class HostSettings {
public:
    static constexpr const char* busUrlVariable = "TAMZIL_BUS_URL";
    static constexpr const char* webApiBaseAddressVariable = "TAMZIL_WEB_API_BASE_URL";
    static constexpr const char* deviceTokenVerificationKeyVariable = "TAMZIL_DEVICE_TOKEN_VERIFICATION_KEY";

    HostSettings() = delete;

    // The bus server, e.g. "tls://bus.example.com:4222"; empty when neither sets one.
    static std::string busUrl();
    // The maker's web API, e.g. "https://api.example.com".
    static std::string webApiBaseAddress();
    // PEM text of the key that verifies device tokens ("\n" may stand for line breaks).
    static std::string deviceTokenVerificationKeyPem();

    // The variable's value when set and not empty, else builtIn.
    static std::string overridden(const char* variable, std::string_view builtIn);

    // The README section that tells a deployment what to give the host.
    static constexpr const char* readmeSection = "What a deployment must give it";
    // The variables of the settings that have no value, neither from the build nor from the environment.
    static std::vector<std::string> missing();
    // The log line that names one missing setting and where to read about it.
    static std::string missingLine(std::string_view variable);
    // What the signed-out views show in place of a pairing code while settings are missing.
    static std::string missingNotice(const std::vector<std::string>& variables);
};

}  // namespace tamzil::app
