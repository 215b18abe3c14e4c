// Cursor's windows: on-demand spend, credit grants and the plan's included share.
#include "Tamzil_Host/Agents/Usage/CursorUsage.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Agents/Usage/UsageEndpoint.hpp"
#include "Tamzil_Host/Agents/Usage/UsageRecords.hpp"

#include <algorithm>
#include <charconv>

namespace tamzil::agents {

namespace {

constexpr std::int64_t cursorMonthMinutes = 43200;

std::optional<std::string> cursorTokenInFile(const std::filesystem::path& path) {
    const auto parsed = UsageRecords::readAgentJsonObject(path);
    if (!parsed) return std::nullopt;
    auto token = UsageRecords::textMember(*parsed, "accessToken");
    if (!token || token->empty()) return std::nullopt;
    return token;
}

std::optional<std::int64_t> decimalInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string spendSeverity(double percent) { return percent >= 90 ? "warning" : "normal"; }

void addOnDemandWindow(v1::agent::AgentUsage& usage, const nlohmann::json& spend, std::int64_t cycleEnd) {
    const std::int64_t used = UsageRecords::integerMember(spend, "individualUsed").value_or(0);
    const std::int64_t limit = UsageRecords::integerMember(spend, "individualLimit").value_or(0);
    const double percent = limit > 0 ? std::min(100.0, static_cast<double>(used) / static_cast<double>(limit) * 100.0) : 0.0;
    auto* window = usage.add_windows();
    window->set_id("on_demand");
    window->set_label("On-demand");
    window->set_used_percent(percent);
    window->set_window_minutes(cursorMonthMinutes);
    window->set_resets_at(cycleEnd);
    window->set_is_active(true);
    window->set_severity(spendSeverity(percent));
    window->set_unit("currency");
    window->set_used_value(used);
    window->set_limit_value(limit);
    window->set_currency("USD");
}

void addCreditsWindow(v1::agent::AgentUsage& usage, const nlohmann::json& grants) {
    if (!UsageRecords::booleanMember(grants, "hasCreditGrants").value_or(false)) return;
    const std::int64_t total = UsageRecords::integerMember(grants, "totalCents").value_or(0);
    if (total <= 0) return;
    const std::int64_t used = UsageRecords::integerMember(grants, "usedCents").value_or(0);
    const double percent = std::min(100.0, static_cast<double>(used) / static_cast<double>(total) * 100.0);
    auto* window = usage.add_windows();
    window->set_id("credits");
    window->set_label("Credits");
    window->set_used_percent(percent);
    window->set_severity(spendSeverity(percent));
    window->set_unit("currency");
    window->set_used_value(used);
    window->set_limit_value(total);
    window->set_currency("USD");
}

void addIncludedWindow(v1::agent::AgentUsage& usage, const nlohmann::json& periodUsage, std::int64_t cycleEnd) {
    const auto* planUsage = UsageRecords::objectMember(periodUsage, "planUsage");
    if (planUsage == nullptr) return;
    const auto percent = UsageRecords::numberMember(*planUsage, "totalPercentUsed");
    if (!percent) return;
    auto* window = usage.add_windows();
    window->set_id("included");
    window->set_label("Included");
    window->set_used_percent(std::min(100.0, *percent));
    window->set_window_minutes(cursorMonthMinutes);
    window->set_resets_at(cycleEnd);
    window->set_severity("normal");
    window->set_unit("percent");
}

}  // namespace

std::optional<std::string> CursorUsage::cursorAccessToken(const std::optional<std::string>& keychainPassword,
                                                          const std::filesystem::path& home) {
    if (keychainPassword) {
        const auto token = platform::UnicodeText::trimWhitespaceAndNewlines(*keychainPassword);
        if (!token.empty()) return std::string(token);
    }
    for (const char* file : {".config/cursor/auth.json", ".cursor/auth.json"})
        if (auto token = cursorTokenInFile(home / file)) return token;
    return std::nullopt;
}

boost::asio::awaitable<std::optional<nlohmann::json>> CursorUsage::cursorDashboardCall(platform::HttpsClient& client,
                                                                                       std::string baseAddress,
                                                                                       std::string method, std::string token) {
    platform::HttpsRequest request;
    request.method = "POST";
    request.url = baseAddress + "/aiserver.v1.DashboardService/" + method;
    request.timeout = UsageEndpoint::timeout;
    request.headers = {{"authorization", "Bearer " + token},
                       {"content-type", "application/json"},
                       {"connect-protocol-version", "1"}};
    request.body = "{}";
    auto answer = co_await UsageEndpoint::fetchObject(client, std::move(request));
    co_return answer;
}

std::int64_t CursorUsage::cycleEndSeconds(const nlohmann::json& periodUsage) {
    std::optional<std::int64_t> end;
    if (const auto text = UsageRecords::textMember(periodUsage, "billingCycleEnd")) end = decimalInteger(*text);
    if (!end) end = UsageRecords::integerMember(periodUsage, "billingCycleEnd");
    return end && *end > 0 ? *end / 1000 : 0;
}

v1::agent::AgentUsage CursorUsage::liveRecord(const nlohmann::json& periodUsage, const std::optional<nlohmann::json>& planInfo,
                                              const std::optional<nlohmann::json>& creditGrants,
                                              std::chrono::system_clock::time_point capturedAt,
                                              const std::string& dashboardHost) {
    v1::agent::AgentUsage usage;
    usage.set_agent_id(UsageRecords::cursor);
    usage.set_available(true);
    if (planInfo)
        if (const auto* info = UsageRecords::objectMember(*planInfo, "planInfo"))
            usage.set_plan(UsageRecords::textMember(*info, "planName").value_or(""));
    const std::int64_t cycleEnd = cycleEndSeconds(periodUsage);
    if (const auto* spend = UsageRecords::objectMember(periodUsage, "spendLimitUsage")) addOnDemandWindow(usage, *spend, cycleEnd);
    if (creditGrants) addCreditsWindow(usage, *creditGrants);
    addIncludedWindow(usage, periodUsage, cycleEnd);
    usage.set_captured_at_ms(UsageRecords::epochMs(capturedAt));
    usage.set_detail(UsageRecords::cursorLive(dashboardHost));
    return usage;
}

}  // namespace tamzil::agents
