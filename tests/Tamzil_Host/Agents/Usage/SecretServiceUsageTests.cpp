// The Claude and Cursor tokens read from a real Secret Service (gnome-keyring on a private session bus).
#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"
#include "tests/Platform/SecretServiceSession.hpp"
#include "tests/Tamzil_Host/Agents/Usage/UsageTestFixture.hpp"

#include <gtest/gtest.h>

namespace tamzil::agents {
namespace {

using testing::LocalHttpsServer;
using testing::SecretServiceSession;
using testing::UsageTestFixture;

TEST(SecretServiceUsageTest, TheTokensOfClaudeAndCursorComeFromTheirSecretServiceItems) {
    SecretServiceSession secrets;
    const std::string login = AgentCredentialsService::currentLoginName();
    secrets.store("Claude Code-credentials", login, R"({"claudeAiOauth":{"accessToken":"sk-secret-service"}})");
    secrets.store("cursor-access-token", "cursor-user", "cursor-secret\n");

    UsageTestFixture fixture;
    fixture.server.answer("/api/oauth/usage", {200, R"({"seven_day":{"utilization":3}})"});
    fixture.server.answer("/aiserver.v1.DashboardService/GetCurrentPeriodUsage", {200, "{}"});
    auto detection = std::make_shared<AgentDetection>(AgentDetection::Dependencies{fixture.blocking.get_executor(), fixture.home.path()});
    const auto credentials = std::make_shared<AgentCredentialsService>(
        AgentCredentialsService::Dependencies{fixture.blocking.get_executor(), fixture.home.path(), nullptr, login}, detection);
    auto dependencies = fixture.dependencies();
    dependencies.genericPassword = &AgentUsageService::secretServicePassword;
    dependencies.keychainPassword = [credentials](std::string service) { return credentials->readKeychainPassword(std::move(service)); };
    const auto service = AgentUsageService::create(std::move(dependencies));

    const auto claude = fixture.read(service->claudeUsage());
    EXPECT_EQ(claude.detail(), "live from api/oauth/usage (undocumented endpoint)");
    ASSERT_EQ(fixture.server.requests("/api/oauth/usage"), 1);
    EXPECT_EQ(fixture.server.received("/api/oauth/usage")[0].headers.at("authorization"), "Bearer sk-secret-service");

    const auto cursor = fixture.read(service->cursorUsage());
    EXPECT_TRUE(cursor.available());
    const auto requests = fixture.server.received("/aiserver.v1.DashboardService/GetCurrentPeriodUsage");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer cursor-secret");
}

TEST(SecretServiceUsageTest, WithoutASecretServiceTheCredentialFilesAnswer) {
    SecretServiceSession bus(false);
    UsageTestFixture fixture;
    fixture.writeHomeFile(".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"sk-file","subscriptionType":"max"}})");
    fixture.writeHomeFile(".config/cursor/auth.json", R"({"accessToken":"cursor-file"})");
    fixture.server.answer("/api/oauth/usage", {200, R"({"five_hour":{"utilization":3}})"});
    auto dependencies = fixture.dependencies();
    dependencies.genericPassword = &AgentUsageService::secretServicePassword;
    dependencies.keychainPassword = [](std::string service) {
        return AgentUsageService::secretServicePassword(std::move(service), AgentCredentialsService::currentLoginName());
    };
    const auto service = AgentUsageService::create(std::move(dependencies));

    const auto claude = fixture.read(service->claudeUsage());
    EXPECT_EQ(claude.plan(), "max");
    EXPECT_EQ(claude.detail(), "live from api/oauth/usage (undocumented endpoint)");
    EXPECT_EQ(fixture.server.received("/api/oauth/usage").at(0).headers.at("authorization"), "Bearer sk-file");
    const auto cursor = fixture.read(service->cursorUsage());
    EXPECT_EQ(cursor.detail(), "Cursor usage endpoint unavailable");
    EXPECT_EQ(fixture.server.received("/aiserver.v1.DashboardService/GetCurrentPeriodUsage").at(0).headers.at("authorization"),
              "Bearer cursor-file");
}

}  // namespace
}  // namespace tamzil::agents
