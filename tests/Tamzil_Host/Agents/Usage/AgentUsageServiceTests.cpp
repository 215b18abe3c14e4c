// The usage query: its filter and order, and the Codex flow from the app-server to the session logs.
#include "Tamzil_Host/Agents/Usage/CodexAppServerUsage.hpp"
#include "tests/Tamzil_Host/Agents/Usage/UsageTestFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

namespace tamzil::agents {
namespace {

using testing::UsageTestFixture;

std::vector<std::string> agentIds(const v1::agent::UsageResponse& response) {
    std::vector<std::string> ids;
    for (const auto& agent : response.agents()) ids.push_back(agent.agent_id());
    return ids;
}

TEST(AgentUsageServiceTest, TheRequestFiltersTheProvidersWhichAnswerInTheirFixedOrder) {
    UsageTestFixture fixture;
    const auto service = fixture.makeService();
    struct Case {
        std::vector<std::string> asked;
        std::vector<std::string> answered;
    };
    const Case cases[] = {
        {{}, {"claude", "codex", "cursor", "copilot"}},
        {{"copilot", "claude"}, {"claude", "copilot"}},
        {{"Claude", " claude", "tamzil"}, {}},
        {{"claude", "claude"}, {"claude"}},
    };
    for (const auto& c : cases) {
        v1::agent::UsageRequest request;
        for (const auto& id : c.asked) request.add_agent_ids(id);
        const auto response = fixture.io.run(service->usage(request));
        EXPECT_EQ(agentIds(response), c.answered);
    }
    // Without any login every provider still answers, with its reason.
    const auto all = fixture.io.run(service->usage({}));
    const std::vector<std::string> details = {"no local Claude credential cache",
                                              "codex app-server unavailable and no windowed rate_limits in ~/.codex session logs",
                                              "no Cursor login (sign in with the Cursor CLI)",
                                              "no Copilot/GitHub login (sign in with the Copilot or gh CLI)"};
    for (int i = 0; i < all.agents_size(); ++i) {
        EXPECT_FALSE(all.agents(i).available());
        EXPECT_EQ(all.agents(i).detail(), details[static_cast<std::size_t>(i)]);
    }
}

struct FakeCodexAppServer {
    std::atomic<int> calls = 0;
    std::mutex mutex;
    std::vector<host::EnvironmentMap> environments;
    std::optional<nlohmann::json> result;  // nothing: the call throws

    AgentUsageService::CodexAppServerCall call() {
        return [this](host::EnvironmentMap environment, std::string method, nlohmann::json params,
                      std::chrono::milliseconds timeout) {
            return answer(std::move(environment), std::move(method), std::move(params), timeout);
        };
    }
    boost::asio::awaitable<nlohmann::json> answer(host::EnvironmentMap environment, std::string method, nlohmann::json params,
                                                  std::chrono::milliseconds timeout) {
        ++calls;
        {
            std::lock_guard lock(mutex);
            environments.push_back(std::move(environment));
        }
        EXPECT_EQ(method, "account/rateLimits/read");
        EXPECT_EQ(params, nlohmann::json::object());
        EXPECT_EQ(timeout, std::chrono::seconds(8));
        if (!result) throw std::runtime_error("codex account authentication required to read rate limits");
        co_return *result;
    }
};

TEST(AgentUsageServiceTest, TheLiveCodexRecordIsKeptSixtySeconds) {
    UsageTestFixture fixture;
    FakeCodexAppServer appServer;
    appServer.result = nlohmann::json::parse(
        R"({"rateLimits":{"planType":"plus","primary":{"usedPercent":42,"windowDurationMins":300,"resetsAt":1750000000},"secondary":{"usedPercent":7.5,"windowDurationMins":10080}}})");
    auto dependencies = fixture.dependencies();
    dependencies.codexAppServer = appServer.call();
    const auto service = AgentUsageService::create(std::move(dependencies));

    auto record = fixture.read(service->codexUsage());
    EXPECT_EQ(record.detail(), "live from codex app-server account/rateLimits/read");
    EXPECT_EQ(record.plan(), "plus");
    EXPECT_EQ(record.captured_at_ms(), fixture.nowMs());
    ASSERT_EQ(record.windows_size(), 2);
    EXPECT_EQ(record.windows(0).label(), "5h");
    EXPECT_EQ(record.windows(0).resets_at(), 1750000000);
    EXPECT_EQ(record.windows(1).label(), "Weekly");
    EXPECT_EQ(record.windows(1).resets_at(), 0);
    fixture.advance(std::chrono::seconds(59));
    fixture.read(service->codexUsage());
    EXPECT_EQ(appServer.calls, 1);
    fixture.advance(std::chrono::seconds(1));
    fixture.read(service->codexUsage());
    EXPECT_EQ(appServer.calls, 2);
}

TEST(AgentUsageServiceTest, AFailedOrEmptyAppServerReadFallsBackToTheSessionLogsAndEvenTheUnavailableRecordIsKept) {
    UsageTestFixture fixture;
    FakeCodexAppServer appServer;
    auto dependencies = fixture.dependencies();
    dependencies.codexAppServer = appServer.call();
    const auto service = AgentUsageService::create(std::move(dependencies));

    auto record = fixture.read(service->codexUsage());
    EXPECT_FALSE(record.available());
    EXPECT_EQ(record.detail(), "codex app-server unavailable and no windowed rate_limits in ~/.codex session logs");
    fixture.writeHomeFile(".codex/sessions/a.jsonl",
                          R"({"payload":{"rate_limits":{"primary":{"used_percent":3}}}})" "\n");
    fixture.advance(std::chrono::seconds(59));
    EXPECT_FALSE(fixture.read(service->codexUsage()).available());
    EXPECT_EQ(appServer.calls, 1);

    // A result without a window is no live record either.
    appServer.result = nlohmann::json::parse(R"({"rateLimits":{"planType":"plus"}})");
    fixture.advance(std::chrono::seconds(1));
    record = fixture.read(service->codexUsage());
    EXPECT_EQ(appServer.calls, 2);
    EXPECT_TRUE(record.available());
    EXPECT_EQ(record.detail(), "reconstructed from local Codex session logs, not official account billing");
}

TEST(AgentUsageServiceTest, WithACodexLoginTheAppServerStartsWithoutTheApiKey) {
    UsageTestFixture fixture;
    FakeCodexAppServer appServer;
    auto dependencies = fixture.dependencies();
    dependencies.codexAppServer = appServer.call();
    dependencies.childEnvironment = [] { return host::EnvironmentMap{{"OPENAI_API_KEY", "sk-host"}, {"PATH", "/usr/bin"}}; };
    dependencies.detection = std::make_shared<AgentDetection>(AgentDetection::Dependencies{fixture.blocking.get_executor(), fixture.home.path()});
    const auto service = AgentUsageService::create(std::move(dependencies));

    fixture.read(service->codexUsage());
    fixture.writeHomeFile(".codex/auth.json", R"({"tokens":{}})");
    fixture.advance(std::chrono::seconds(60));
    fixture.read(service->codexUsage());
    ASSERT_EQ(appServer.environments.size(), 2u);
    EXPECT_EQ(appServer.environments[0].at("OPENAI_API_KEY"), "sk-host");
    EXPECT_EQ(appServer.environments[1].count("OPENAI_API_KEY"), 0u);
    EXPECT_EQ(appServer.environments[1].at("PATH"), "/usr/bin");
}

TEST(CodexAppServerUsageTest, ResultsBecomeWindowsWithLabelsAndSeverity) {
    struct Case {
        const char* result;
        std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>> windows;  // id, label, minutes, severity
    };
    const Case cases[] = {
        {R"({"rateLimits":{"primary":{"windowDurationMins":60},"secondary":{"windowDurationMins":90}}})",
         {{"primary", "1h", 60, ""}, {"secondary", "1h", 90, ""}}},
        {R"({"rateLimits":{"primary":{"windowDurationMins":1500},"secondary":{"windowDurationMins":2880}}})",
         {{"primary", "25h", 1500, ""}, {"secondary", "2d", 2880, ""}}},
        {R"({"rateLimits":{"primary":{"windowDurationMins":43200.7},"secondary":{}}})",
         {{"primary", "30d", 43200, ""}, {"secondary", "Weekly", 0, ""}}},
        {R"({"rateLimits":{"primary":{}}})", {{"primary", "5h", 0, ""}}},
        {R"({"rateLimits":{"rateLimitReachedType":"primary","primary":{"usedPercent":100},"secondary":{"usedPercent":40}}})",
         {{"primary", "5h", 0, "exceeded"}, {"secondary", "Weekly", 0, ""}}},
        {R"({"rateLimits":{"rateLimitReachedType":"","primary":{"usedPercent":100}}})", {{"primary", "5h", 0, ""}}},
        {R"({"rateLimits":{"primary":"x","secondary":null}})", {}},
        {R"({"other":{}})", {}},
        {R"([1])", {}},
    };
    for (const auto& c : cases) {
        const auto record = CodexAppServerUsage::recordOfResult(nlohmann::json::parse(c.result), std::chrono::system_clock::time_point{});
        if (c.windows.empty()) {
            EXPECT_FALSE(record) << c.result;
            continue;
        }
        ASSERT_TRUE(record) << c.result;
        ASSERT_EQ(record->windows_size(), static_cast<int>(c.windows.size())) << c.result;
        for (int i = 0; i < record->windows_size(); ++i) {
            EXPECT_EQ(record->windows(i).id(), std::get<0>(c.windows[i])) << c.result;
            EXPECT_EQ(record->windows(i).label(), std::get<1>(c.windows[i])) << c.result;
            EXPECT_EQ(record->windows(i).window_minutes(), std::get<2>(c.windows[i])) << c.result;
            EXPECT_EQ(record->windows(i).severity(), std::get<3>(c.windows[i])) << c.result;
        }
    }
}

}  // namespace
}  // namespace tamzil::agents
