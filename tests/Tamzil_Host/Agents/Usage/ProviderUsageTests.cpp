// The Claude, Cursor and Copilot windows against loopback HTTPS stand-ins: headers, replies, caches and detail texts.
#include "Tamzil_Host/Agents/Usage/ClaudeUsage.hpp"
#include "Tamzil_Host/Agents/Usage/CopilotUsage.hpp"
#include "Tamzil_Host/Agents/Usage/CursorUsage.hpp"
#include "tests/Tamzil_Host/Agents/Usage/UsageTestFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace tamzil::agents {
namespace {

using testing::LocalHttpsServer;
using testing::UsageTestFixture;

const char* copilotPath = "/copilot_internal/user";
const char* claudePath = "/api/oauth/usage";

std::string dashboardPath(const char* method) { return std::string("/aiserver.v1.DashboardService/") + method; }

LocalHttpsServer::Answer ok(const std::string& body) { return {200, body}; }

// ---- Copilot -------------------------------------------------------------------------------------

const char* copilotUser = R"({
  "copilot_plan": "individual",
  "quota_reset_date": "2025-07-01",
  "quota_snapshots": {
    "completions": {"entitlement": 100, "percent_remaining": 120, "quota_id": "completions"},
    "zeta_extra_quota": {"entitlement": 5, "percent_remaining": -10},
    "alpha_other": {"entitlement": 5, "percent_remaining": 50, "quota_id": 9},
    "chat": {"entitlement": 10, "percent_remaining": 25, "quota_id": "chat_q"},
    "premium_interactions": {"entitlement": 300, "percent_remaining": 40, "has_quota": true, "quota_id": "premium"},
    "unlimited_one": {"entitlement": 5, "percent_remaining": 5, "unlimited": true},
    "no_quota": {"entitlement": 5, "percent_remaining": 5, "has_quota": false},
    "zero_entitlement": {"entitlement": 0, "percent_remaining": 5},
    "no_remaining": {"entitlement": 5}
  }
})";

TEST(CopilotUsageTest, TheLiveRecordCarriesTheQuotasInOrderWithTheHeadersSent) {
    UsageTestFixture fixture;
    fixture.writeHomeFile(".config/github-copilot/apps.json",
                          R"({"github.com:a": {"oauth_token": ""}, "github.com:b": {"oauth_token": "gho_apps"}})");
    fixture.server.answer(copilotPath, ok(copilotUser));
    const auto service = fixture.makeService();

    const auto record = fixture.read(service->copilotUsage());
    ASSERT_TRUE(record.available()) << record.detail();
    EXPECT_EQ(record.detail(), "live from 127.0.0.1/copilot_internal/user (undocumented endpoint)");
    EXPECT_EQ(record.plan(), "Individual");
    EXPECT_EQ(record.captured_at_ms(), fixture.nowMs());
    const std::vector<std::tuple<std::string, std::string, double, bool>> expected = {
        {"premium", "Premium", 60, true},       {"chat_q", "Chat", 75, false},
        {"completions", "Completions", 0, false}, {"alpha_other", "Alpha Other", 50, false},
        {"zeta_extra_quota", "Zeta Extra Quota", 110, false}};
    ASSERT_EQ(record.windows_size(), static_cast<int>(expected.size()));
    for (int i = 0; i < record.windows_size(); ++i) {
        const auto& window = record.windows(i);
        EXPECT_EQ(window.id(), std::get<0>(expected[i]));
        EXPECT_EQ(window.label(), std::get<1>(expected[i]));
        EXPECT_DOUBLE_EQ(window.used_percent(), std::get<2>(expected[i]));
        EXPECT_EQ(window.is_active(), std::get<3>(expected[i]));
        EXPECT_EQ(window.unit(), "percent");
        EXPECT_EQ(window.resets_at(), 1751328000);
    }

    const auto requests = fixture.server.received(copilotPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    const std::map<std::string, std::string> headers = {{"authorization", "token gho_apps"},
                                                        {"accept", "application/json"},
                                                        {"editor-version", "vscode/1.96.2"},
                                                        {"editor-plugin-version", "copilot-chat/0.26.7"},
                                                        {"user-agent", "GitHubCopilotChat/0.26.7"},
                                                        {"x-github-api-version", "2025-04-01"}};
    for (const auto& [name, value] : headers) EXPECT_EQ(requests[0].headers.at(name), value) << name;
}

TEST(CopilotUsageTest, ALiveRecordIsKeptSixtySecondsAndFailuresAreNot) {
    UsageTestFixture fixture;
    fixture.setEnvironment("GH_TOKEN", "gho_env");
    std::atomic<int> status = 401;
    fixture.server.handle(copilotPath, [&status](const LocalHttpsServer::Request&) {
        return LocalHttpsServer::Answer{static_cast<unsigned>(status.load()), R"({"copilot_plan":"pro"})"};
    });
    const auto service = fixture.makeService();

    auto record = fixture.read(service->copilotUsage());
    EXPECT_FALSE(record.available());
    EXPECT_EQ(record.detail(), "Copilot usage endpoint unavailable");
    status = 200;
    record = fixture.read(service->copilotUsage());
    ASSERT_TRUE(record.available());
    EXPECT_EQ(fixture.server.requests(copilotPath), 2);
    const auto captured = record.captured_at_ms();

    fixture.advance(std::chrono::milliseconds(59'999));
    status = 500;
    record = fixture.read(service->copilotUsage());
    EXPECT_TRUE(record.available());
    EXPECT_EQ(record.captured_at_ms(), captured);
    EXPECT_EQ(fixture.server.requests(copilotPath), 2);

    fixture.advance(std::chrono::milliseconds(1));
    record = fixture.read(service->copilotUsage());
    EXPECT_EQ(record.detail(), "Copilot usage endpoint unavailable");
    EXPECT_EQ(fixture.server.requests(copilotPath), 3);
}

TEST(CopilotUsageTest, TheTokenSearchTakesTheFirstSourceThatHasOne) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::map<std::string, std::string> environment;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"apps.json member with a token", {{".config/github-copilot/apps.json", R"({"a":{"oauth_token":""},"b":{"oauth_token":" t1 "}})"}}, {}, " t1 "},
        {"malformed apps.json falls through",
         {{".config/github-copilot/apps.json", "{oops"}, {".config/github-copilot/hosts.json", R"({"github.com":{"oauth_token":"t2"}})"}},
         {{"GH_TOKEN", "env"}},
         "t2"},
        {"blank GH_TOKEN is passed over", {}, {{"GH_TOKEN", " \n\t"}, {"GITHUB_TOKEN", "  t3\n"}}, "t3"},
        {"files without a usable token", {{".config/github-copilot/hosts.json", R"({"x":{"oauth_token":5},"y":"z"})"}}, {}, std::nullopt},
        {"nothing anywhere", {}, {}, std::nullopt},
    };
    testing::IoThread io;
    boost::asio::thread_pool pool{1};
    for (const auto& c : cases) {
        testing::TemporaryDirectory home;
        for (const auto& [relative, text] : c.files) {
            std::filesystem::create_directories((home.path() / relative).parent_path());
            std::ofstream(home.path() / relative) << text;
        }
        CopilotUsage::TokenSources sources;
        sources.home = home.path();
        sources.githubToolPaths = {};
        const auto environment = c.environment;
        sources.environmentValue = [environment](const char* name) -> std::optional<std::string> {
            const auto found = environment.find(name);
            if (found == environment.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(io.run(CopilotUsage::findGitHubToken(sources, pool.get_executor())), c.token) << c.name;
    }
}

TEST(CopilotUsageTest, TheGitHubToolsTokenIsTakenFromItsLogin) {
    testing::TemporaryDirectory home;
    // The real gh reads its login from ~/.config/gh/hosts.yml; no network is needed.
    ::setenv("HOME", home.path().c_str(), 1);
    for (const char* variable : {"GH_TOKEN", "GITHUB_TOKEN", "GH_CONFIG_DIR", "XDG_CONFIG_HOME", "GH_HOST"}) ::unsetenv(variable);
    CopilotUsage::TokenSources sources;
    sources.home = home.path();
    sources.githubToolPaths = {home.path() / "missing/gh", "/usr/bin/gh"};
    sources.environmentValue = [](const char*) { return std::optional<std::string>(); };
    testing::IoThread io;
    boost::asio::thread_pool pool{1};
    // gh without a login exits 1
    EXPECT_EQ(io.run(CopilotUsage::findGitHubToken(sources, pool.get_executor())), std::nullopt);

    std::filesystem::create_directories(home.path() / ".config/gh");
    std::ofstream(home.path() / ".config/gh/hosts.yml")
        << "github.com:\n    oauth_token: gho_fromgh\n    user: someone\n    git_protocol: https\n";
    EXPECT_EQ(io.run(CopilotUsage::findGitHubToken(sources, pool.get_executor())), "gho_fromgh");
}

TEST(CopilotUsageTest, NoTokenGivesTheNoLoginRecordAndTheNextReadSearchesAgain) {
    UsageTestFixture fixture;
    fixture.server.answer(copilotPath, ok(R"({})"));
    const auto service = fixture.makeService();
    auto record = fixture.read(service->copilotUsage());
    EXPECT_FALSE(record.available());
    EXPECT_EQ(record.detail(), "no Copilot/GitHub login (sign in with the Copilot or gh CLI)");
    EXPECT_EQ(record.windows_size(), 0);
    fixture.advance(std::chrono::seconds(1));
    fixture.setEnvironment("GITHUB_TOKEN", "late");
    record = fixture.read(service->copilotUsage());
    EXPECT_TRUE(record.available());
    EXPECT_EQ(record.windows_size(), 0);
    EXPECT_EQ(record.plan(), "");
}

TEST(CopilotUsageTest, QuotaResetDatesAreReadInThreeForms) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"2025-07-01", 1751328000},
        {" 2025-07-01\n", 1751328000},
        {"2025-07-01T10:00:00Z", 1751364000},
        {"2025-07-01T10:00:00.750+02:00", 1751356800},
        {"July 1, 2025", std::nullopt},
        {"2025-02-30", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(CopilotUsage::parseQuotaResetDate(text), seconds) << text;
}

// ---- Cursor --------------------------------------------------------------------------------------

TEST(CursorUsageTest, ThreeDashboardCallsMakeTheLiveRecordWithTheirHeaders) {
    UsageTestFixture fixture;
    fixture.setGenericPassword("cursor-access-token", "cursor-user", "cur_token\n");
    fixture.server.answer(dashboardPath("GetCurrentPeriodUsage"),
                          ok(R"({"billingCycleEnd":"1767225600000","spendLimitUsage":{"individualUsed":4500,"individualLimit":5000},"planUsage":{"totalPercentUsed":130}})"));
    fixture.server.answer(dashboardPath("GetPlanInfo"), ok(R"({"planInfo":{"planName":"Pro"}})"));
    fixture.server.answer(dashboardPath("GetCreditGrantsBalance"), ok(R"({"hasCreditGrants":true,"totalCents":2000})"));
    const auto service = fixture.makeService();

    const auto record = fixture.read(service->cursorUsage());
    ASSERT_TRUE(record.available()) << record.detail();
    EXPECT_EQ(record.detail(), "live from 127.0.0.1 (undocumented dashboard API)");
    EXPECT_EQ(record.plan(), "Pro");
    EXPECT_EQ(record.captured_at_ms(), fixture.nowMs());
    ASSERT_EQ(record.windows_size(), 3);
    const auto& onDemand = record.windows(0);
    EXPECT_EQ(onDemand.id(), "on_demand");
    EXPECT_EQ(onDemand.label(), "On-demand");
    EXPECT_DOUBLE_EQ(onDemand.used_percent(), 90);
    EXPECT_EQ(onDemand.severity(), "warning");
    EXPECT_EQ(onDemand.window_minutes(), 43200);
    EXPECT_EQ(onDemand.resets_at(), 1767225600);
    EXPECT_TRUE(onDemand.is_active());
    EXPECT_EQ(onDemand.unit(), "currency");
    EXPECT_EQ(onDemand.used_value(), 4500);
    EXPECT_EQ(onDemand.limit_value(), 5000);
    EXPECT_EQ(onDemand.currency(), "USD");
    const auto& credits = record.windows(1);
    EXPECT_EQ(credits.id(), "credits");
    EXPECT_EQ(credits.used_percent(), 0);
    EXPECT_EQ(credits.used_value(), 0);
    EXPECT_EQ(credits.limit_value(), 2000);
    EXPECT_EQ(credits.window_minutes(), 0);
    EXPECT_FALSE(credits.is_active());
    const auto& included = record.windows(2);
    EXPECT_EQ(included.id(), "included");
    EXPECT_EQ(included.label(), "Included");
    EXPECT_DOUBLE_EQ(included.used_percent(), 100);
    EXPECT_EQ(included.resets_at(), 1767225600);
    EXPECT_EQ(included.unit(), "percent");
    EXPECT_EQ(included.severity(), "normal");
    EXPECT_TRUE(included.currency().empty());

    for (const char* method : {"GetCurrentPeriodUsage", "GetPlanInfo", "GetCreditGrantsBalance"}) {
        const auto requests = fixture.server.received(dashboardPath(method));
        ASSERT_EQ(requests.size(), 1u) << method;
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].body, "{}");
        EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer cur_token");
        EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
        EXPECT_EQ(requests[0].headers.at("connect-protocol-version"), "1");
    }
}

TEST(CursorUsageTest, SpendAndCycleEndCasesMakeTheirWindows) {
    struct Case {
        const char* period;
        const char* credits;
        std::vector<std::tuple<std::string, double, std::string, std::int64_t>> windows;  // id, percent, severity, resets_at
    };
    const Case cases[] = {
        {R"({"spendLimitUsage":{"individualUsed":4499,"individualLimit":5000},"billingCycleEnd":1767225600000})", "{}",
         {{"on_demand", 89.98, "normal", 1767225600}}},
        {R"({"spendLimitUsage":{"individualUsed":10,"individualLimit":0},"billingCycleEnd":"12abc"})", "{}",
         {{"on_demand", 0, "normal", 0}}},
        {R"({"spendLimitUsage":{"individualUsed":6000,"individualLimit":5000}})", "{}", {{"on_demand", 100, "warning", 0}}},
        {R"({"planUsage":{}})", R"({"hasCreditGrants":true,"totalCents":0,"usedCents":5})", {}},
        {R"({"billingCycleEnd":"+5000"})", R"({"hasCreditGrants":true,"totalCents":1000,"usedCents":950})",
         {{"credits", 95, "warning", 0}}},
        {R"({"planUsage":{"totalPercentUsed":12.5},"billingCycleEnd":"-3000"})", R"({"hasCreditGrants":false,"totalCents":9})",
         {{"included", 12.5, "normal", 0}}},
    };
    for (const auto& c : cases) {
        const auto record = CursorUsage::liveRecord(nlohmann::json::parse(c.period), std::nullopt, nlohmann::json::parse(c.credits),
                                                    std::chrono::system_clock::time_point{}, "h");
        ASSERT_EQ(record.windows_size(), static_cast<int>(c.windows.size())) << c.period;
        for (int i = 0; i < record.windows_size(); ++i) {
            EXPECT_EQ(record.windows(i).id(), std::get<0>(c.windows[i])) << c.period;
            EXPECT_NEAR(record.windows(i).used_percent(), std::get<1>(c.windows[i]), 1e-9) << c.period;
            EXPECT_EQ(record.windows(i).severity(), std::get<2>(c.windows[i])) << c.period;
            EXPECT_EQ(record.windows(i).resets_at(), std::get<3>(c.windows[i])) << c.period;
        }
        EXPECT_TRUE(record.available());
        EXPECT_EQ(record.plan(), "");
    }
    EXPECT_EQ(CursorUsage::cycleEndSeconds(nlohmann::json::parse(R"({"billingCycleEnd":"+5000"})")), 5);
}

TEST(CursorUsageTest, FailuresGiveTheirRecordsAndOnlyLiveRecordsAreKept) {
    UsageTestFixture fixture;
    const auto service = fixture.makeService();
    auto record = fixture.read(service->cursorUsage());
    EXPECT_FALSE(record.available());
    EXPECT_EQ(record.detail(), "no Cursor login (sign in with the Cursor CLI)");

    // A token from a file is used exactly as stored.
    fixture.writeHomeFile(".cursor/auth.json", R"({"accessToken":" file token"})");
    fixture.advance(std::chrono::seconds(1));
    record = fixture.read(service->cursorUsage());
    EXPECT_FALSE(record.available());
    EXPECT_EQ(record.detail(), "Cursor usage endpoint unavailable");
    ASSERT_EQ(fixture.server.requests(dashboardPath("GetCurrentPeriodUsage")), 1);
    EXPECT_EQ(fixture.server.received(dashboardPath("GetCurrentPeriodUsage"))[0].headers.at("authorization"),
              "Bearer  file token");
    EXPECT_EQ(fixture.server.requests(dashboardPath("GetPlanInfo")), 0);

    // Plan and credit calls that fail still give a live record without a plan, kept 60 s.
    fixture.server.answer(dashboardPath("GetCurrentPeriodUsage"), ok(R"({"unrelated":1})"));
    fixture.server.answer(dashboardPath("GetPlanInfo"), {500, "{}"});
    fixture.server.answer(dashboardPath("GetCreditGrantsBalance"), ok("[1]"));
    record = fixture.read(service->cursorUsage());
    EXPECT_TRUE(record.available());
    EXPECT_EQ(record.windows_size(), 0);
    EXPECT_EQ(record.detail(), "live from 127.0.0.1 (undocumented dashboard API)");
    fixture.advance(std::chrono::seconds(59));
    record = fixture.read(service->cursorUsage());
    EXPECT_EQ(fixture.server.requests(dashboardPath("GetCurrentPeriodUsage")), 2);
}

// ---- Claude --------------------------------------------------------------------------------------

TEST(ClaudeUsageTest, BothReplyShapesBecomeWindows) {
    struct Case {
        const char* reply;
        std::vector<std::tuple<std::string, std::string, double, std::int64_t, std::int64_t, std::string>> windows;
        // id, label, percent, minutes, resets_at, scope
    };
    const Case cases[] = {
        {R"({"limits":[{"kind":"session","percent":42.5,"resets_at":"2025-06-01T12:00:00.250Z","severity":"warn","is_active":true}]})",
         {{"session", "5h", 42.5, 300, 1748779200, ""}}},
        {R"({"limits":[{"kind":"weekly_opus","percent":130,"group":"weekly","scope":{"model":{"display_name":"Opus"}}},
                       {"kind":"weekly_opus","percent":1,"group":"other","scope":{"model":{"display_name":"Opus"}}},
                       {"kind":"weekly_all","percent":2,"resets_at":"soon"},
                       {"kind":"skipped","percent":"3"}]})",
         {{"weekly_opus", "Weekly \u00b7 Opus", 130, 10080, 0, "Opus"},
          {"weekly_opus", "Weekly \u00b7 Opus", 1, 0, 0, "Opus"},
          {"weekly_all", "Weekly", 2, 0, 0, ""}}},
        {R"({"limits":[{"kind":"x","percent":"1"}],"five_hour":{"utilization":12},"seven_day":{"utilization":"7"}})",
         {{"session", "5h", 12, 300, 0, ""}}},
        {R"({"limits":[5],"five_hour":{"utilization":1,"resets_at":"2025-06-01T12:00:00Z"},"seven_day":{"utilization":7}})",
         {{"session", "5h", 1, 300, 1748779200, ""}, {"weekly_all", "Weekly", 7, 10080, 0, ""}}},
        {R"({"other":true})", {}},
    };
    for (const auto& c : cases) {
        const auto windows = ClaudeUsage::windowsOfReply(nlohmann::json::parse(c.reply));
        ASSERT_EQ(windows.size(), c.windows.size()) << c.reply;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            EXPECT_EQ(windows[i].id(), std::get<0>(c.windows[i])) << c.reply;
            EXPECT_EQ(windows[i].label(), std::get<1>(c.windows[i])) << c.reply;
            EXPECT_DOUBLE_EQ(windows[i].used_percent(), std::get<2>(c.windows[i])) << c.reply;
            EXPECT_EQ(windows[i].window_minutes(), std::get<3>(c.windows[i])) << c.reply;
            EXPECT_EQ(windows[i].resets_at(), std::get<4>(c.windows[i])) << c.reply;
            EXPECT_EQ(windows[i].scope(), std::get<5>(c.windows[i])) << c.reply;
        }
    }
    const auto first = ClaudeUsage::windowsOfReply(nlohmann::json::parse(cases[0].reply));
    EXPECT_EQ(first[0].severity(), "warn");
    EXPECT_TRUE(first[0].is_active());
}

std::string claudeLogin(const std::string& token, std::optional<double> expiresAtMs) {
    nlohmann::json oauth = {{"accessToken", token}, {"subscriptionType", "max"}};
    if (expiresAtMs) oauth["expiresAt"] = *expiresAtMs;
    return nlohmann::json{{"claudeAiOauth", oauth}}.dump();
}

TEST(ClaudeUsageTest, TheTokenComesFromTheKeychainItemElseTheCredentialsFileAndMustNotHaveExpired) {
    UsageTestFixture fixture;
    const auto nowMs = static_cast<double>(fixture.nowMs());
    const auto token = [&fixture](const std::optional<std::string>& keychain) {
        return ClaudeUsage::claudeAccessToken(keychain, fixture.home.path(), fixture.now());
    };
    const auto item = [](std::string text) { return std::optional<std::string>(std::move(text)); };
    EXPECT_EQ(token(item("\n" + claudeLogin("kc", std::nullopt) + "\n")), "kc");
    EXPECT_EQ(token(item(claudeLogin("kc", nowMs + 1000))), "kc");
    EXPECT_EQ(token(item(claudeLogin("kc", nowMs - 1000))), std::nullopt);
    EXPECT_EQ(token(item(claudeLogin("", std::nullopt))), std::nullopt);
    EXPECT_EQ(token(std::nullopt), std::nullopt);

    fixture.writeHomeFile(".claude/.credentials.json", claudeLogin("file", nowMs + 60'000));
    EXPECT_EQ(token(std::nullopt), "file");
    EXPECT_EQ(token(item("not json")), "file");
    EXPECT_EQ(token(item(claudeLogin("kc", std::nullopt))), "kc");
}

TEST(ClaudeUsageTest, ThePlanRecordNamesTheLocalPlanAndTier) {
    struct Case {
        const char* credentials;
        const char* settings;
        bool available;
        const char* plan;
        const char* tier;
        const char* detail;
    };
    const Case cases[] = {
        {R"({"claudeAiOauth":{"subscriptionType":"pro"}})", nullptr, true, "pro", "", "plan/tier only; usage endpoint unavailable"},
        {R"({"claudeAiOauth":{"rateLimitTier":5}})", R"({"oauthAccount":{"organizationType":"team","organizationRateLimitTier":"t2"}})",
         true, "team", "t2", "plan/tier only; usage endpoint unavailable"},
        {R"({"claudeAiOauth":{"subscriptionType":""}})", nullptr, true, "", "", "plan/tier only; usage endpoint unavailable"},
        {"{broken", R"({"oauthAccount":[]})", false, "", "", "no local Claude credential cache"},
        {nullptr, nullptr, false, "", "", "no local Claude credential cache"},
    };
    for (const auto& c : cases) {
        testing::TemporaryDirectory home;
        if (c.credentials) {
            std::filesystem::create_directories(home.path() / ".claude");
            std::ofstream(home.path() / ".claude/.credentials.json") << c.credentials;
        }
        if (c.settings) std::ofstream(home.path() / ".claude.json") << c.settings;
        const auto record = ClaudeUsage::claudePlanRecord(home.path());
        EXPECT_EQ(record.agent_id(), "claude");
        EXPECT_EQ(record.available(), c.available);
        EXPECT_EQ(record.plan(), c.plan);
        EXPECT_EQ(record.tier(), c.tier);
        EXPECT_EQ(record.detail(), c.detail);
        EXPECT_EQ(record.windows_size(), 0);
        EXPECT_EQ(record.captured_at_ms(), 0);
    }
}

TEST(ClaudeUsageTest, ALiveReadIsKeptAndRememberedWhileLaterReadsFail) {
    UsageTestFixture fixture;
    fixture.setUserPassword("Claude Code-credentials", claudeLogin("sk-live", std::nullopt));
    std::atomic<int> status = 200;
    fixture.server.handle(claudePath, [&status](const LocalHttpsServer::Request&) {
        return LocalHttpsServer::Answer{static_cast<unsigned>(status.load()), R"({"five_hour":{"utilization":12}})"};
    });
    const auto service = fixture.makeService();

    auto record = fixture.read(service->claudeUsage());
    ASSERT_TRUE(record.available());
    EXPECT_EQ(record.detail(), "live from api/oauth/usage (undocumented endpoint)");
    EXPECT_EQ(record.captured_at_ms(), fixture.nowMs());
    ASSERT_EQ(record.windows_size(), 1);
    const auto captured = record.captured_at_ms();
    const auto requests = fixture.server.received(claudePath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-live");
    EXPECT_EQ(requests[0].headers.at("anthropic-beta"), "oauth-2025-04-20");

    fixture.advance(std::chrono::seconds(30));
    EXPECT_EQ(fixture.read(service->claudeUsage()).captured_at_ms(), captured);
    EXPECT_EQ(fixture.server.requests(claudePath), 1);

    fixture.advance(std::chrono::seconds(30));
    status = 503;
    record = fixture.read(service->claudeUsage());
    EXPECT_EQ(fixture.server.requests(claudePath), 2);
    EXPECT_EQ(record.detail(), "usage endpoint unavailable; showing last known windows");
    EXPECT_FALSE(record.available());  // no local plan or tier
    EXPECT_EQ(record.captured_at_ms(), captured);
    EXPECT_EQ(record.windows_size(), 1);
    // A failed read is not kept: the next call asks again.
    fixture.read(service->claudeUsage());
    EXPECT_EQ(fixture.server.requests(claudePath), 3);
}

TEST(ClaudeUsageTest, WithoutATokenNoRequestIsMadeAndTheLocalRecordAnswers) {
    UsageTestFixture fixture;
    fixture.server.answer(claudePath, ok(R"({"five_hour":{"utilization":12}})"));
    fixture.writeHomeFile(".claude/.credentials.json",
                          claudeLogin("expired", static_cast<double>(fixture.nowMs()) - 1000));
    const auto service = fixture.makeService();
    const auto record = fixture.read(service->claudeUsage());
    EXPECT_EQ(fixture.server.requests(claudePath), 0);
    EXPECT_TRUE(record.available());
    EXPECT_EQ(record.plan(), "max");
    EXPECT_EQ(record.detail(), "plan/tier only; usage endpoint unavailable");
}

}  // namespace
}  // namespace tamzil::agents
