// The Codex window through the one-shot client: a fake app-server script, and the real Codex program signed out.
#include "Tamzil_Host/Agents/Usage/AgentUsageService.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "tests/Tamzil_Host/Agents/Usage/UsageTestFixture.hpp"

#include <gtest/gtest.h>

namespace tamzil::agents {
namespace {

using testing::AgentHomeFolder;
using testing::UsageTestFixture;

const char* crafted = R"({"timestamp":"2025-06-01T12:00:00Z","payload":{"rate_limits":{"plan_type":"pro","primary":{"used_percent":61,"window_minutes":300}}}})"
                      "\n";

class CodexWindowTest : public ::testing::Test {
protected:
    std::shared_ptr<AgentUsageService> service(bool fakeAppServer = true) {
        if (fakeAppServer) {
            const auto codex = home.path() / ".local/bin/codex";
            std::filesystem::create_directories(codex.parent_path());
            std::filesystem::copy_file(TAMZIL_FAKE_CODEX_APP_SERVER, codex);
            std::filesystem::permissions(codex, std::filesystem::perms::owner_all);
        }
        auto dependencies = fixture.dependencies();
        dependencies.home = home.path();
        dependencies.codexAppServer = &AgentUsageService::callCodexAppServer;
        const auto environment = home.childEnvironment();
        dependencies.childEnvironment = [environment] { return environment; };
        return AgentUsageService::create(std::move(dependencies));
    }

    AgentHomeFolder home;
    UsageTestFixture fixture;
};

TEST_F(CodexWindowTest, TheAppServersRateLimitsAreTheLiveRecord) {
    home.writeFile("answer",
                   R"({"jsonrpc":"2.0","id":2,"result":{"rateLimits":{"planType":"plus","rateLimitReachedType":"primary","primary":{"usedPercent":100,"windowDurationMins":300,"resetsAt":1750000000},"secondary":{"usedPercent":40}}}})"
                   "\n");
    const auto record = fixture.read(service()->codexUsage());
    EXPECT_EQ(record.detail(), "live from codex app-server account/rateLimits/read");
    EXPECT_EQ(record.plan(), "plus");
    EXPECT_EQ(record.rate_limit_reached(), "primary");
    ASSERT_EQ(record.windows_size(), 2);
    EXPECT_EQ(record.windows(0).severity(), "exceeded");
    EXPECT_EQ(record.windows(0).resets_at(), 1750000000);
    EXPECT_EQ(record.windows(1).label(), "Weekly");
    EXPECT_TRUE(record.windows(1).severity().empty());
}

TEST_F(CodexWindowTest, AnErrorOrAnEarlyExitOfTheAppServerHandsTheReadToTheSessionLogs) {
    struct Case {
        const char* mode;
        const char* answer;
        bool logs;
        const char* detail;
    };
    const Case cases[] = {
        {"", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"codex account authentication required to read rate limits"}})",
         true, "reconstructed from local Codex session logs, not official account billing"},
        {"exit", "", false, "codex app-server unavailable and no windowed rate_limits in ~/.codex session logs"},
        {"", R"({"jsonrpc":"2.0","id":2,"result":{"rateLimits":{"planType":"plus"}}})", true,
         "reconstructed from local Codex session logs, not official account billing"},
    };
    const auto usage = service();
    for (const auto& c : cases) {
        home.writeFile("mode", c.mode);
        home.writeFile("answer", std::string(c.answer) + "\n");
        std::filesystem::remove_all(home.path() / ".codex");
        if (c.logs) home.writeFile(".codex/sessions/2025/06/01/rollout.jsonl", crafted);
        fixture.advance(std::chrono::seconds(60));
        const auto record = fixture.read(usage->codexUsage());
        EXPECT_EQ(record.detail(), c.detail) << c.mode << c.answer;
        if (c.logs) {
            EXPECT_EQ(record.plan(), "pro");
        }
    }
}

TEST_F(CodexWindowTest, TheRealCodexSignedOutFallsBackToTheSessionLogs) {
    const auto real = AgentHomeFolder::realProgramsBin() / "codex";
    if (!std::filesystem::exists(real)) GTEST_SKIP() << "the test set-up installs the real codex at " << real;
    std::filesystem::create_directories(home.path() / ".local/bin");
    std::filesystem::create_symlink(real, home.path() / ".local/bin/codex");
    home.writeFile(".codex/sessions/2025/06/01/rollout.jsonl", crafted);
    const auto usage = service(false);
    const auto record = fixture.io.run(usage->codexUsage(), std::chrono::seconds(20));
    EXPECT_EQ(record.detail(), "reconstructed from local Codex session logs, not official account billing");
    EXPECT_EQ(record.plan(), "pro");
    ASSERT_EQ(record.windows_size(), 1);
    EXPECT_DOUBLE_EQ(record.windows(0).used_percent(), 61);
    // The program did run (and refused): the pinned version lays out its home on start.
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".codex/skills"));
}

}  // namespace
}  // namespace tamzil::agents
