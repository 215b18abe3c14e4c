// What the Codex driver keeps for one turn between its lines.
#pragma once

#include "Tamzil_Host/AgentDrivers/Codex/CodexTurnParameters.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tamzil::agents {
class AgentRun;
}

namespace tamzil::drivers {

// Made at the turn's start, dropped at its end. Everything but the constants is
// read and written only under the driver's lock.
struct CodexRunState {
    // Completes one request of the host: an error, or the result (JSON null included).
    using Completion = std::function<void(std::exception_ptr error, nlohmann::json result)>;

    CodexRunState(const agents::AgentRun* owner, CodexTurnParameters::Turn turn) : run(owner), turn(std::move(turn)) {}

    // Which run the state belongs to: compared, never followed.
    const agents::AgentRun* const run;
    // Runtime mode, model options, model and MCP servers of the turn.
    const CodexTurnParameters::Turn turn;

    // Shared by the handshake's and the steering requests.
    std::int64_t nextRequestId = 1;
    std::map<std::int64_t, Completion> pendingRequests;
    // Approval id, and user-input request id, to the app-server's JSON-RPC id (as received).
    std::map<std::string, nlohmann::json> pendingApprovals;
    std::map<std::string, nlohmann::json> pendingUserInputs;
    std::optional<std::string> threadId;
    std::optional<std::string> currentTurnId;
};

}  // namespace tamzil::drivers
