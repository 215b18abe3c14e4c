// The shared texts of the usage records and the readers of the providers' JSON members.
#include "Tamzil_Host/Agents/Usage/UsageRecords.hpp"

#include "Tamzil_Host/Transcripts/TranscriptTimestamp.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Text/BoundedJson.hpp"

#include <cmath>
#include <limits>

namespace tamzil::agents {

std::string UsageRecords::cursorLive(std::string_view host) {
    return "live from " + std::string(host) + " (undocumented dashboard API)";
}

std::string UsageRecords::copilotLive(std::string_view host) {
    return "live from " + std::string(host) + "/copilot_internal/user (undocumented endpoint)";
}

v1::agent::AgentUsage UsageRecords::unavailable(const char* agentId, const char* detail) {
    v1::agent::AgentUsage usage;
    usage.set_agent_id(agentId);
    usage.set_available(false);
    usage.set_detail(detail);
    return usage;
}

std::string UsageRecords::windowLabel(std::int64_t minutes, const char* fallback) {
    if (minutes == 0) return fallback;
    if (minutes == 10080) return "Weekly";
    if (minutes == 300) return "5h";
    if (minutes % 1440 == 0) return std::to_string(minutes / 1440) + "d";
    return std::to_string(minutes / 60) + "h";
}

std::int64_t UsageRecords::epochMs(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::optional<std::int64_t> UsageRecords::internetDateTimeMs(std::string_view text) {
    return transcripts::parseTimestampMs(text);
}

std::int64_t UsageRecords::resetSeconds(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) return 0;
    const auto ms = internetDateTimeMs(value->get_ref<const std::string&>());
    return ms ? wholeSeconds(*ms) : 0;
}

std::optional<std::string> UsageRecords::readAgentFile(const std::filesystem::path& path) {
    try {
        return platform::WorkspaceFileReader::read(path.string(), platform::WorkspaceFileReader::manifestLimit).bytes;
    } catch (const std::exception&) {
        return std::nullopt;  // missing, unreadable, no regular file or over the cap
    }
}

std::optional<nlohmann::json> UsageRecords::readAgentJsonObject(const std::filesystem::path& path) {
    const auto text = readAgentFile(path);
    if (!text) return std::nullopt;
    auto parsed = platform::BoundedJson::parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

const nlohmann::json* UsageRecords::member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const nlohmann::json* UsageRecords::objectMember(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    return value != nullptr && value->is_object() ? value : nullptr;
}

std::optional<std::string> UsageRecords::textMember(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<double> UsageRecords::numberMember(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::int64_t> UsageRecords::integerMember(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        return unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(unsignedValue);
    }
    const double number = std::trunc(value->get<double>());
    if (!std::isfinite(number)) return std::nullopt;
    if (number >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (number <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

std::optional<bool> UsageRecords::booleanMember(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

}  // namespace tamzil::agents
