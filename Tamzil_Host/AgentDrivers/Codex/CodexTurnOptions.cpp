// CodexTurnOptions: the start's model and session, and the provider options a Codex turn uses.
#include "Tamzil_Host/AgentDrivers/Codex/CodexTurnOptions.hpp"

#include "Tamzil_Host/Agents/Runs/TurnOptions.hpp"

namespace tamzil::drivers {

namespace {

std::optional<std::string> codexNonEmpty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

CodexTurnOptions CodexTurnOptions::of(const agents::AgentTurnContext& context) {
    using agents::TurnOptions;
    CodexTurnOptions options;
    options.model = codexNonEmpty(context.req.model());
    options.sessionId = codexNonEmpty(context.req.session_id());
    options.apiKey = TurnOptions::nonEmptyString(TurnOptions::member(context.options, "apiKey"));
    options.runtimeMode = TurnOptions::nonEmptyString(TurnOptions::member(context.options, "permissionMode"));
    if (!options.runtimeMode)
        options.runtimeMode = TurnOptions::nonEmptyString(TurnOptions::member(context.options, "runtimeMode"));
    options.modelOptions = TurnOptions::extractModelOptions(context.options);
    return options;
}

}  // namespace tamzil::drivers
