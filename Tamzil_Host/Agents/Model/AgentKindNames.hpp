// The agent kinds of a turn and the two ways the run code spells them.
#pragma once

#include "tamzil/v1/agent/agent_turn.pb.h"

#include <string>

namespace tamzil::agents {

using AgentKind = v1::agent::AgentKind;

// "codex", "claude", "copilot" or "cursor"; "unknown" for every other kind.
// This is the kind as error texts and the start-phase trace name it.
std::string agentKindName(AgentKind kind);

// The enum case's own name in lower case ("unspecified", "tamzil", ...), or
// "UNRECOGNIZED(<n>)" for a number without a case: the `agent` log metadata.
std::string agentKindLogText(AgentKind kind);

// True for the four kinds a coding agent program stands behind.
bool isCodingAgentKind(AgentKind kind);

}  // namespace tamzil::agents
