// One log line per agent event that carries token counts: how full a running turn's context is.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

namespace tamzil::host {
class RemoteLogger;
}

namespace tamzil::agents {

// A member as a token count: a number's integer part, 0 for a negative
// number, a missing member or one of another type.
std::int64_t tokenCount(const nlohmann::json& object, std::string_view member);

// Claude stream events: "context probe" when message.usage counts input, cache
// reads or cache creation; nothing otherwise.
void logClaudeContextProbe(host::RemoteLogger& logger, const nlohmann::json& event, std::string_view turnId);

// Codex app-server messages whose method ends with "token_count": "context
// probe" from the usage info, or a warning naming the params' members when it
// holds none. Other methods log nothing.
void logCodexContextProbe(host::RemoteLogger& logger, std::string_view method, const nlohmann::json& message,
                          std::string_view turnId);

}  // namespace tamzil::agents
