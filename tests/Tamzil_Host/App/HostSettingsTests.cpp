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

}  // namespace
}  // namespace tamzil::app
