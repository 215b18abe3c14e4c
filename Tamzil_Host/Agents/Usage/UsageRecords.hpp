// What the usage providers share: provider ids, the detail texts, window labels and the readers of outside values.
#pragma once

#include "tamzil/v1/agent/agent.pb.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::agents {

struct UsageRecords {
    // Codex's two windows, in record order, with the label of a window of unknown length.
    struct CodexWindowRow {
        const char* key;
        const char* fallbackLabel;
    };
    static constexpr CodexWindowRow codexWindowRows[] = {{"primary", "5h"}, {"secondary", "Weekly"}};

    static constexpr const char* claude = "claude";
    static constexpr const char* codex = "codex";
    static constexpr const char* cursor = "cursor";
    static constexpr const char* copilot = "copilot";

    static constexpr const char* claudeLive = "live from api/oauth/usage (undocumented endpoint)";
    static constexpr const char* claudeRemembered = "usage endpoint unavailable; showing last known windows";
    static constexpr const char* claudePlanOnly = "plan/tier only; usage endpoint unavailable";
    static constexpr const char* claudeNoLogin = "no local Claude credential cache";
    static constexpr const char* codexLive = "live from codex app-server account/rateLimits/read";
    static constexpr const char* codexReconstructed = "reconstructed from local Codex session logs, not official account billing";
    static constexpr const char* codexUnavailable =
        "codex app-server unavailable and no windowed rate_limits in ~/.codex session logs";
    static constexpr const char* cursorNoLogin = "no Cursor login (sign in with the Cursor CLI)";
    static constexpr const char* cursorUnavailable = "Cursor usage endpoint unavailable";
    static constexpr const char* copilotNoLogin = "no Copilot/GitHub login (sign in with the Copilot or gh CLI)";
    static constexpr const char* copilotUnavailable = "Copilot usage endpoint unavailable";

    // "live from <host> (undocumented dashboard API)".
    static std::string cursorLive(std::string_view host);
    // "live from <host>/copilot_internal/user (undocumented endpoint)".
    static std::string copilotLive(std::string_view host);

    // A record that only says why nothing could be read.
    static v1::agent::AgentUsage unavailable(const char* agentId, const char* detail);

    // The label of a Codex window of the given length: fallback for 0, "Weekly",
    // "5h", whole days as "<n>d", else whole hours as "<n>h".
    static std::string windowLabel(std::int64_t minutes, const char* fallback);

    // Milliseconds since the Unix epoch, truncated.
    static std::int64_t epochMs(std::chrono::system_clock::time_point time);
    // An internet date-time (with or without fractional seconds) as milliseconds since the epoch.
    static std::optional<std::int64_t> internetDateTimeMs(std::string_view text);
    // Whole seconds of a count of milliseconds, the fraction dropped toward the past.
    static std::int64_t wholeSeconds(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }
    // Whole seconds since the epoch of an internet date-time text, 0 for anything else.
    static std::int64_t resetSeconds(const nlohmann::json* value);

    // Blocking: a small regular file of an agent (1 MiB at most), whole; nothing when it cannot be read.
    static std::optional<std::string> readAgentFile(const std::filesystem::path& path);
    // The file's top-level JSON object, nothing for anything else.
    static std::optional<nlohmann::json> readAgentJsonObject(const std::filesystem::path& path);

    // Members of outside JSON; a member of another type counts as absent.
    static const nlohmann::json* member(const nlohmann::json& object, const char* key);
    static const nlohmann::json* objectMember(const nlohmann::json& object, const char* key);
    static std::optional<std::string> textMember(const nlohmann::json& object, const char* key);
    static std::optional<double> numberMember(const nlohmann::json& object, const char* key);
    // A number's integer value (a fraction dropped, clamped to 64 bits).
    static std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* key);
    static std::optional<bool> booleanMember(const nlohmann::json& object, const char* key);
};

}  // namespace tamzil::agents
