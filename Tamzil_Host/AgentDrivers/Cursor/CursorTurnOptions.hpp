// The settings of one Cursor turn, read afresh from its context wherever they are needed.
#pragma once

#include "Tamzil_Host/Agents/Model/AgentTurnContext.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::drivers {

struct CursorTurnOptions {
    // One session/set_config_option: a Boolean or a string value.
    struct ConfigOption {
        std::string configId;
        nlohmann::json value;
        bool operator==(const ConfigOption&) const = default;
    };

    explicit CursorTurnOptions(const agents::AgentTurnContext& context);

    std::optional<std::string> model;      // the start's model, else the option "model"
    std::optional<std::string> sessionId;  // the start's session id when non-empty
    // "permissionMode", else "runtimeMode"; never sent to the agent.
    std::optional<std::string> runtimeMode;
    std::vector<ConfigOption> configOptions;

    // Keys trimmed of blanks and tabs; Boolean and string values only.
    static std::vector<ConfigOption> configOptionsFrom(const nlohmann::json& modelOptions);
};

}  // namespace tamzil::drivers
