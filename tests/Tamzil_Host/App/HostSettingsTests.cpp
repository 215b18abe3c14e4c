// The start-up settings: a set, non-empty environment variable wins over the build's value.
#include "Tamzil_Host/App/HostSettings.hpp"
#include "Tamzil_Host/Identity/DeviceToken.hpp"
#include "Tamzil_Host/Identity/WebApi.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace tamzil::app {
namespace {

TEST(HostSettings, AnEnvironmentVariableOverridesTheBuildValueOnlyWhenNotEmpty) {
    const struct {
        const char* variable;
        std::function<std::string()> read;
        std::string builtIn;
    } settings[] = {
        {HostSettings::busUrlVariable, HostSettings::busUrl, TAMZIL_TEST_BUILT_IN_BUS_URL},
        {HostSettings::webApiBaseAddressVariable, HostSettings::webApiBaseAddress,
         std::string(identity::WebApi::configuredBaseAddress())},
        {HostSettings::deviceTokenVerificationKeyVariable, HostSettings::deviceTokenVerificationKeyPem,
         std::string(identity::DeviceToken::builtInVerificationKeyPem())},
    };
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.variable);
        ::unsetenv(setting.variable);
        EXPECT_EQ(setting.read(), setting.builtIn);
        ::setenv(setting.variable, "", 1);
        EXPECT_EQ(setting.read(), setting.builtIn);
        ::setenv(setting.variable, "tls://127.0.0.1:4222", 1);
        EXPECT_EQ(setting.read(), "tls://127.0.0.1:4222");
        ::unsetenv(setting.variable);
    }
}

TEST(HostSettings, EachSettingWithoutAValueIsNamedWithTheReadmeSection) {
    const std::vector<std::string> variables = {HostSettings::busUrlVariable, HostSettings::webApiBaseAddressVariable,
                                                HostSettings::deviceTokenVerificationKeyVariable};
    for (const auto& variable : variables) ::unsetenv(variable.c_str());
    if (HostSettings::missing() != variables) GTEST_SKIP() << "this build has settings built in";
    ::setenv(HostSettings::webApiBaseAddressVariable, "https://127.0.0.1:1", 1);
    EXPECT_EQ(HostSettings::missing(),
              (std::vector<std::string>{HostSettings::busUrlVariable, HostSettings::deviceTokenVerificationKeyVariable}));
    ::unsetenv(HostSettings::webApiBaseAddressVariable);

    EXPECT_EQ(HostSettings::missingLine("TAMZIL_BUS_URL"),
              R"(TAMZIL_BUS_URL is not set (see "What a deployment must give it" in README.md))");
    EXPECT_EQ(HostSettings::missingNotice({"TAMZIL_BUS_URL", "TAMZIL_WEB_API_BASE_URL"}),
              "Tamzil Host cannot sign in until it has its settings.\n"
              R"(TAMZIL_BUS_URL is not set (see "What a deployment must give it" in README.md))"
              "\n"
              R"(TAMZIL_WEB_API_BASE_URL is not set (see "What a deployment must give it" in README.md))");
}

}  // namespace
}  // namespace tamzil::app
