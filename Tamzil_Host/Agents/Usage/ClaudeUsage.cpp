// Claude's windows: the token's sources, the usage endpoint's two reply shapes and the local plan record.
#include "Tamzil_Host/Agents/Usage/ClaudeUsage.hpp"

#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Agents/Usage/UsageEndpoint.hpp"
#include "Tamzil_Host/Agents/Usage/UsageRecords.hpp"

namespace tamzil::agents {

namespace {

struct ClaudeSummaryRow {
    const char* member;
    const char* id;
    const char* label;
    std::int64_t minutes;
};

constexpr ClaudeSummaryRow claudeSummaryRows[] = {{"five_hour", "session", "5h", 300},
                                                   {"seven_day", "weekly_all", "Weekly", 10080}};

std::optional<nlohmann::json> claudeOauthObject(const std::optional<nlohmann::json>& document) {
    if (!document) return std::nullopt;
    const auto* oauth = UsageRecords::objectMember(*document, "claudeAiOauth");
    if (oauth == nullptr) return std::nullopt;
    return *oauth;
}

std::optional<std::string> unexpiredToken(const nlohmann::json& oauth, std::chrono::system_clock::time_point now) {
    auto token = UsageRecords::textMember(oauth, "accessToken");
    if (!token || token->empty()) return std::nullopt;
    const auto expiresAt = UsageRecords::numberMember(oauth, "expiresAt");
    if (!expiresAt) return token;
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    if (nowSeconds < *expiresAt / 1000.0) return token;
    return std::nullopt;
}

std::optional<nlohmann::json> keychainOauth(const std::optional<std::string>& password) {
    if (!password) return std::nullopt;
    const auto trimmed = platform::UnicodeText::trimWhitespaceAndNewlines(*password);
    if (trimmed.empty()) return std::nullopt;
    return claudeOauthObject(platform::BoundedJson::parse(trimmed));
}

std::optional<v1::agent::RateLimitWindow> limitWindow(const nlohmann::json& limit) {
    const auto kind = UsageRecords::textMember(limit, "kind");
    const auto percent = UsageRecords::numberMember(limit, "percent");
    if (!kind || !percent) return std::nullopt;
    v1::agent::RateLimitWindow window;
    window.set_id(*kind);
    window.set_used_percent(*percent);
    window.set_resets_at(UsageRecords::resetSeconds(UsageRecords::member(limit, "resets_at")));
    window.set_severity(UsageRecords::textMember(limit, "severity").value_or(""));
    window.set_is_active(UsageRecords::booleanMember(limit, "is_active").value_or(false));
    std::optional<std::string> model;
    if (const auto* scope = UsageRecords::objectMember(limit, "scope"))
        if (const auto* described = UsageRecords::objectMember(*scope, "model"))
            model = UsageRecords::textMember(*described, "display_name");
    window.set_scope(model.value_or(""));
    if (*kind == "session") {
        window.set_window_minutes(300);
        window.set_label("5h");
    } else {
        const auto group = UsageRecords::textMember(limit, "group");
        window.set_window_minutes(group && *group == "weekly" ? 10080 : 0);
        window.set_label(model ? "Weekly \u00b7 " + *model : "Weekly");
    }
    return window;
}

ClaudeUsage::Windows limitWindows(const nlohmann::json& reply) {
    ClaudeUsage::Windows windows;
    const auto* limits = UsageRecords::member(reply, "limits");
    if (limits == nullptr || !limits->is_array()) return windows;
    for (const auto& element : *limits)
        if (!element.is_object()) return {};  // not an array of objects: ignored as a whole
    for (const auto& element : *limits)
        if (auto window = limitWindow(element)) windows.push_back(std::move(*window));
    return windows;
}

ClaudeUsage::Windows summaryWindows(const nlohmann::json& reply) {
    ClaudeUsage::Windows windows;
    for (const auto& row : claudeSummaryRows) {
        const auto* summary = UsageRecords::objectMember(reply, row.member);
        if (summary == nullptr) continue;
        const auto utilization = UsageRecords::numberMember(*summary, "utilization");
        if (!utilization) continue;
        v1::agent::RateLimitWindow window;
        window.set_id(row.id);
        window.set_label(row.label);
        window.set_window_minutes(row.minutes);
        window.set_used_percent(*utilization);
        window.set_resets_at(UsageRecords::resetSeconds(UsageRecords::member(*summary, "resets_at")));
        windows.push_back(std::move(window));
    }
    return windows;
}

}  // namespace

v1::agent::AgentUsage ClaudeUsage::claudePlanRecord(const std::filesystem::path& home) {
    const auto credentials = claudeOauthObject(UsageRecords::readAgentJsonObject(home / ".claude" / ".credentials.json"));
    std::optional<nlohmann::json> account;
    if (const auto settings = UsageRecords::readAgentJsonObject(home / ".claude.json"))
        if (const auto* found = UsageRecords::objectMember(*settings, "oauthAccount")) account = *found;
    std::optional<std::string> plan, tier;
    if (credentials) plan = UsageRecords::textMember(*credentials, "subscriptionType");
    if (!plan && account) plan = UsageRecords::textMember(*account, "organizationType");
    if (credentials) tier = UsageRecords::textMember(*credentials, "rateLimitTier");
    if (!tier && account) tier = UsageRecords::textMember(*account, "organizationRateLimitTier");
    const bool found = plan.has_value() || tier.has_value();
    v1::agent::AgentUsage usage;
    usage.set_agent_id(UsageRecords::claude);
    usage.set_available(found);
    usage.set_plan(plan.value_or(""));
    usage.set_tier(tier.value_or(""));
    usage.set_detail(found ? UsageRecords::claudePlanOnly : UsageRecords::claudeNoLogin);
    return usage;
}

std::optional<std::string> ClaudeUsage::claudeAccessToken(const std::optional<std::string>& keychainPassword,
                                                          const std::filesystem::path& home,
                                                          std::chrono::system_clock::time_point now) {
    auto oauth = keychainOauth(keychainPassword);
    if (!oauth) oauth = claudeOauthObject(UsageRecords::readAgentJsonObject(home / ".claude" / ".credentials.json"));
    if (!oauth) return std::nullopt;
    return unexpiredToken(*oauth, now);
}

boost::asio::awaitable<std::optional<ClaudeUsage::Windows>> ClaudeUsage::fetchClaudeWindows(platform::HttpsClient& client,
                                                                                          std::string baseAddress,
                                                                                          std::string token) {
    platform::HttpsRequest request;
    request.method = "GET";
    request.url = baseAddress + "/api/oauth/usage";
    request.timeout = UsageEndpoint::timeout;
    request.headers = {{"Authorization", "Bearer " + token}, {"anthropic-beta", "oauth-2025-04-20"}};
    const auto reply = co_await UsageEndpoint::fetchObject(client, std::move(request));
    if (!reply) co_return std::nullopt;
    auto windows = windowsOfReply(*reply);
    if (windows.empty()) co_return std::nullopt;
    co_return windows;
}

ClaudeUsage::Windows ClaudeUsage::windowsOfReply(const nlohmann::json& reply) {
    auto windows = limitWindows(reply);
    if (windows.empty()) windows = summaryWindows(reply);
    return windows;
}

}  // namespace tamzil::agents
