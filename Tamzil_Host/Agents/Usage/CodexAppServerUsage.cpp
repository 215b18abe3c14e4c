// Codex's live windows: primary and secondary of the app-server's rateLimits.
#include "Tamzil_Host/Agents/Usage/CodexAppServerUsage.hpp"

#include "Tamzil_Host/Agents/Usage/UsageRecords.hpp"

namespace tamzil::agents {

std::optional<v1::agent::AgentUsage> CodexAppServerUsage::recordOfResult(const nlohmann::json& result,
                                                                         std::chrono::system_clock::time_point capturedAt) {
    const auto* limits = UsageRecords::objectMember(result, "rateLimits");
    if (limits == nullptr) return std::nullopt;
    v1::agent::AgentUsage usage;
    usage.set_agent_id(UsageRecords::codex);
    usage.set_available(true);
    usage.set_plan(UsageRecords::textMember(*limits, "planType").value_or(""));
    const std::string reached = UsageRecords::textMember(*limits, "rateLimitReachedType").value_or("");
    usage.set_rate_limit_reached(reached);
    usage.set_captured_at_ms(UsageRecords::epochMs(capturedAt));
    for (const auto& row : UsageRecords::codexWindowRows) {
        const auto* window = UsageRecords::objectMember(*limits, row.key);
        if (window == nullptr) continue;
        auto* out = usage.add_windows();
        out->set_id(row.key);
        const double percent = UsageRecords::numberMember(*window, "usedPercent").value_or(0.0);
        out->set_used_percent(percent);
        const std::int64_t minutes = UsageRecords::integerMember(*window, "windowDurationMins").value_or(0);
        out->set_window_minutes(minutes);
        out->set_resets_at(UsageRecords::integerMember(*window, "resetsAt").value_or(0));
        out->set_label(UsageRecords::windowLabel(minutes, row.fallbackLabel));
        if (!reached.empty() && percent >= 100) out->set_severity("exceeded");
    }
    if (usage.windows_size() == 0) return std::nullopt;
    usage.set_detail(UsageRecords::codexLive);
    return usage;
}

}  // namespace tamzil::agents
