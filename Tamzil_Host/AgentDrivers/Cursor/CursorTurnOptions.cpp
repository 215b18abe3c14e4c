// CursorTurnOptions: model, session, runtime mode and config options of a turn.
#include "Tamzil_Host/AgentDrivers/Cursor/CursorTurnOptions.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Agents/Runs/TurnOptions.hpp"

namespace tamzil::drivers {

namespace {

std::optional<std::string> cursorOption(const nlohmann::json& options, std::string_view key) {
    return agents::TurnOptions::nonEmptyString(agents::TurnOptions::member(options, key));
}

}  // namespace

CursorTurnOptions::CursorTurnOptions(const agents::AgentTurnContext& context) {
    model = context.req.model().empty() ? cursorOption(context.options, "model") : std::optional(context.req.model());
    if (!context.req.session_id().empty()) sessionId = context.req.session_id();
    runtimeMode = cursorOption(context.options, "permissionMode");
    if (!runtimeMode) runtimeMode = cursorOption(context.options, "runtimeMode");
    configOptions = configOptionsFrom(agents::TurnOptions::extractModelOptions(context.options));
}

std::vector<CursorTurnOptions::ConfigOption> CursorTurnOptions::configOptionsFrom(const nlohmann::json& modelOptions) {
    std::vector<ConfigOption> options;
    if (!modelOptions.is_object()) return options;
    for (const auto& [key, value] : modelOptions.items()) {
        std::string configId(platform::UnicodeText::trimWhitespace(key));
        if (configId.empty() || !(value.is_boolean() || value.is_string())) continue;
        options.push_back({std::move(configId), value});
    }
    return options;
}

}  // namespace tamzil::drivers
