// Copilot's quotas: token search, the user endpoint's request and the quota windows.
#include "Tamzil_Host/Agents/Usage/CopilotUsage.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Agents/Usage/UsageEndpoint.hpp"
#include "Tamzil_Host/Agents/Usage/UsageRecords.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <algorithm>
#include <cctype>
#include <unistd.h>

namespace tamzil::agents {

namespace {

// The first member value that is an object with a non-empty text oauth_token.
std::optional<std::string> oauthTokenIn(const std::filesystem::path& path) {
    const auto parsed = UsageRecords::readAgentJsonObject(path);
    if (!parsed) return std::nullopt;
    for (const auto& [key, value] : parsed->items()) {
        const auto token = UsageRecords::textMember(value, "oauth_token");
        if (token && !token->empty()) return token;
    }
    return std::nullopt;
}

bool isExecutableFile(const std::filesystem::path& tool) {
    if (::access(tool.c_str(), X_OK) != 0) return false;
    std::error_code error;
    return std::filesystem::is_regular_file(tool, error);
}

// The tool's run is awaited through its pidfd: no thread waits the 4 s it may take.
boost::asio::awaitable<std::optional<std::string>> tokenFromGitHubTool(std::filesystem::path tool) {
    host::ProcessRunner::Options options;
    options.timeout = std::chrono::seconds(4);
    options.reportStartFailure = true;
    const auto result = co_await host::ProcessRunner::run(std::move(tool), {"auth", "token"}, std::move(options));
    if (!result.started || result.exitCode != 0 || result.signal != 0) co_return std::nullopt;
    const auto token = platform::UnicodeText::trimWhitespaceAndNewlines(result.stdout);
    if (token.empty()) co_return std::nullopt;
    co_return std::string(token);
}

std::optional<std::string> tokenFromEnvironment(const CopilotUsage::TokenSources& sources, const char* variable) {
    if (!sources.environmentValue) return std::nullopt;
    const auto value = sources.environmentValue(variable);
    if (!value) return std::nullopt;
    const auto token = platform::UnicodeText::trimWhitespaceAndNewlines(*value);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

std::string capitalisedWord(std::string_view word) {
    std::string out(word);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

// Each blank-separated word with its first letter upper case and the rest lower case.
std::string capitalisedWords(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto blank = text.find(' ', start);
        const auto end = blank == std::string_view::npos ? text.size() : blank;
        out += capitalisedWord(text.substr(start, end - start));
        if (blank == std::string_view::npos) break;
        out += ' ';
        start = blank + 1;
    }
    return out;
}

std::string quotaLabel(const std::string& key) {
    if (key == "premium_interactions") return "Premium";
    if (key == "chat") return "Chat";
    if (key == "completions") return "Completions";
    std::string spaced = key;
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    return capitalisedWords(spaced);
}

int quotaRank(const std::string& key) {
    if (key == "premium_interactions") return 0;
    if (key == "chat") return 1;
    if (key == "completions") return 2;
    return 3;
}

std::vector<std::string> orderedQuotaKeys(const nlohmann::json& snapshots) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : snapshots.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        const int rankA = quotaRank(a), rankB = quotaRank(b);
        return rankA != rankB ? rankA < rankB : a < b;
    });
    return keys;
}

bool quotaCounts(const nlohmann::json& quota) {
    if (UsageRecords::booleanMember(quota, "unlimited").value_or(false)) return false;
    if (!UsageRecords::booleanMember(quota, "has_quota").value_or(true)) return false;
    const auto entitlement = UsageRecords::numberMember(quota, "entitlement");
    if (!entitlement || !(*entitlement > 0)) return false;
    return UsageRecords::numberMember(quota, "percent_remaining").has_value();
}

std::optional<std::int64_t> bareDateSeconds(std::string_view text) {
    // "yyyy-MM-dd", read strictly.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    const int year = std::stoi(std::string(text.substr(0, 4)));
    const unsigned month = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
    const unsigned day = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date).time_since_epoch().count() * 86400LL;
}

}  // namespace

std::vector<std::filesystem::path> CopilotUsage::defaultGitHubToolPaths() {
    return {"/opt/homebrew/bin/gh", "/usr/local/bin/gh", "/usr/bin/gh"};
}

CopilotUsage::LocalLook CopilotUsage::lookOnDisk(const TokenSources& sources) {
    LocalLook look;
    for (const char* file : {".config/github-copilot/apps.json", ".config/github-copilot/hosts.json"}) {
        look.fileToken = oauthTokenIn(sources.home / file);
        if (look.fileToken) return look;
    }
    for (const auto& tool : sources.githubToolPaths)
        if (isExecutableFile(tool)) look.tools.push_back(tool);
    return look;
}

boost::asio::awaitable<std::optional<std::string>> CopilotUsage::findGitHubToken(TokenSources sources,
                                                                                  boost::asio::any_io_executor blocking,
                                                                                  host::WorkStartBy startBy) {
    auto onDisk = [sources] { return lookOnDisk(sources); };
    LocalLook look = co_await host::runBlockingWork(std::move(blocking), std::move(onDisk), startBy);
    if (look.fileToken) co_return std::move(look.fileToken);
    for (auto& tool : look.tools) {
        auto token = co_await tokenFromGitHubTool(std::move(tool));
        if (token) co_return token;
    }
    for (const char* variable : {"GH_TOKEN", "GITHUB_TOKEN"})
        if (auto token = tokenFromEnvironment(sources, variable)) co_return token;
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<nlohmann::json>> CopilotUsage::fetchCopilotUser(platform::HttpsClient& client,
                                                                                     std::string baseAddress, std::string token) {
    platform::HttpsRequest request;
    request.method = "GET";
    request.url = baseAddress + "/copilot_internal/user";
    request.timeout = UsageEndpoint::timeout;
    request.headers = {{"Authorization", "token " + token},
                       {"Accept", "application/json"},
                       {"Editor-Version", "vscode/1.96.2"},
                       {"Editor-Plugin-Version", "copilot-chat/0.26.7"},
                       {"User-Agent", "GitHubCopilotChat/0.26.7"},
                       {"X-Github-Api-Version", "2025-04-01"}};
    auto user = co_await UsageEndpoint::fetchObject(client, std::move(request));
    co_return user;
}

std::optional<std::int64_t> CopilotUsage::parseQuotaResetDate(std::string_view text) {
    const auto trimmed = platform::UnicodeText::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) return std::nullopt;
    if (const auto ms = UsageRecords::internetDateTimeMs(trimmed)) return UsageRecords::wholeSeconds(*ms);
    return bareDateSeconds(trimmed);
}

v1::agent::AgentUsage CopilotUsage::liveRecord(const nlohmann::json& user, std::chrono::system_clock::time_point capturedAt,
                                               const std::string& apiHost) {
    v1::agent::AgentUsage usage;
    usage.set_agent_id(UsageRecords::copilot);
    usage.set_available(true);
    const auto plan = UsageRecords::textMember(user, "copilot_plan");
    usage.set_plan(plan && !plan->empty() ? capitalisedWords(*plan) : "");
    std::int64_t resetsAt = 0;
    if (const auto date = UsageRecords::textMember(user, "quota_reset_date")) resetsAt = parseQuotaResetDate(*date).value_or(0);
    if (const auto* snapshots = UsageRecords::objectMember(user, "quota_snapshots")) {
        for (const auto& key : orderedQuotaKeys(*snapshots)) {
            const auto* quota = UsageRecords::objectMember(*snapshots, key.c_str());
            if (quota == nullptr || !quotaCounts(*quota)) continue;
            auto* window = usage.add_windows();
            window->set_id(UsageRecords::textMember(*quota, "quota_id").value_or(key));
            window->set_label(quotaLabel(key));
            window->set_used_percent(std::max(0.0, 100.0 - *UsageRecords::numberMember(*quota, "percent_remaining")));
            window->set_resets_at(resetsAt);
            window->set_is_active(key == "premium_interactions");
            window->set_unit("percent");
        }
    }
    usage.set_captured_at_ms(UsageRecords::epochMs(capturedAt));
    usage.set_detail(UsageRecords::copilotLive(apiHost));
    return usage;
}

}  // namespace tamzil::agents
