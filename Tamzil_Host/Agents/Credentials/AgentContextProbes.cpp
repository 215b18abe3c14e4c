// The context probes of Claude and Codex turns.
#include "Tamzil_Host/Agents/Credentials/AgentContextProbes.hpp"

#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace tamzil::agents {

namespace {

const nlohmann::json* objectMember(const nlohmann::json& object, std::string_view member) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(member);
    if (found == object.end() || !found->is_object()) return nullptr;
    return &*found;
}

std::int64_t countOf(const nlohmann::json& value) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    if (value.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), largest));
    if (value.is_number_integer()) return std::max<std::int64_t>(value.get<std::int64_t>(), 0);
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!(number > 0)) return 0;
        if (number >= static_cast<double>(largest)) return largest;
        return static_cast<std::int64_t>(number);
    }
    return 0;
}

std::string sortedMemberNames(const nlohmann::json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) joined += ',';
        joined += name;
    }
    return joined;
}

// params.info, else params.msg.info, else params itself.
const nlohmann::json& codexUsageInfo(const nlohmann::json& params) {
    if (const auto* info = objectMember(params, "info")) return *info;
    if (const auto* msg = objectMember(params, "msg"))
        if (const auto* info = objectMember(*msg, "info")) return *info;
    return params;
}

}  // namespace

std::int64_t tokenCount(const nlohmann::json& object, std::string_view member) {
    if (!object.is_object()) return 0;
    const auto found = object.find(member);
    return found == object.end() ? 0 : countOf(*found);
}

void logClaudeContextProbe(host::RemoteLogger& logger, const nlohmann::json& event, std::string_view turnId) {
    const auto* message = objectMember(event, "message");
    const auto* usage = message != nullptr ? objectMember(*message, "usage") : nullptr;
    if (usage == nullptr) return;
    const auto input = tokenCount(*usage, "input_tokens");
    const auto cacheRead = tokenCount(*usage, "cache_read_input_tokens");
    const auto cacheCreation = tokenCount(*usage, "cache_creation_input_tokens");
    const auto context = input + cacheRead + cacheCreation;
    if (context == 0) return;
    const auto model = message->find("model");
    host::LogMetadata metadata;
    metadata["agent"] = "claude";
    metadata["turnId"] = turnId;
    metadata["model"] = model != message->end() && model->is_string() ? model->get<std::string>() : std::string();
    metadata["contextTokens"] = context;
    metadata["inputTokens"] = input;
    metadata["cacheReadTokens"] = cacheRead;
    metadata["cacheCreationTokens"] = cacheCreation;
    metadata["outputTokens"] = tokenCount(*usage, "output_tokens");
    logger.log("info", "agent", "context probe", metadata);
}

void logCodexContextProbe(host::RemoteLogger& logger, std::string_view method, const nlohmann::json& message,
                          std::string_view turnId) {
    constexpr std::string_view suffix = "token_count";
    if (method.size() < suffix.size() || method.substr(method.size() - suffix.size()) != suffix) return;
    const auto* paramsMember = objectMember(message, "params");
    const nlohmann::json params = paramsMember != nullptr ? *paramsMember : nlohmann::json::object();
    const auto& info = codexUsageInfo(params);
    host::LogMetadata metadata;
    if (const auto* last = objectMember(info, "last_token_usage")) {
        const auto* total = objectMember(info, "total_token_usage");
        const nlohmann::json none = nlohmann::json::object();
        const auto& totals = total != nullptr ? *total : none;
        metadata["agent"] = "codex";
        metadata["turnId"] = turnId;
        metadata["modelContextWindow"] = tokenCount(info, "model_context_window");
        metadata["lastInputTokens"] = tokenCount(*last, "input_tokens");
        metadata["lastCachedInputTokens"] = tokenCount(*last, "cached_input_tokens");
        metadata["lastOutputTokens"] = tokenCount(*last, "output_tokens");
        metadata["totalInputTokens"] = tokenCount(totals, "input_tokens");
        metadata["totalCachedInputTokens"] = tokenCount(totals, "cached_input_tokens");
        metadata["totalOutputTokens"] = tokenCount(totals, "output_tokens");
        logger.log("info", "agent", "context probe", metadata);
        return;
    }
    metadata["turnId"] = turnId;
    metadata["method"] = method;
    metadata["paramKeys"] = sortedMemberNames(params);
    logger.log("warning", "agent", "context probe found no codex usage", metadata);
}

}  // namespace tamzil::agents
