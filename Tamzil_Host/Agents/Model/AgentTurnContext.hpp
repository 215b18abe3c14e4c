// Everything the engine settled about a turn before asking its driver to launch it.
#pragma once

#include "Tamzil_Host/Agents/Model/AgentEventSink.hpp"
#include "Tamzil_Host/Agents/Model/FetchedAttachment.hpp"

#include "tamzil/v1/agent/agent_turn.pb.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tamzil::agents {

// Built once per turn and immutable afterwards; the engine keeps no copy after
// the start, so a driver keeps what it needs later in its own per-run state.
struct AgentTurnContext {
    std::string turnId;            // as received, not trimmed
    v1::agent::AgentTurnStart req;  // the whole start, its prompt as the client sent it
    std::string prompt;            // trimmed, after the targeted-files preamble when there is one
    std::string cwd;               // absolute, standardised, inside the workspace root
    nlohmann::json options = nlohmann::json::object();  // provider options: always an object
    std::vector<FetchedAttachment> attachments;
    std::string watchLease;        // empty when the turn runs without a lease
    std::shared_ptr<AgentEventSink> sink;
};

}  // namespace tamzil::agents
