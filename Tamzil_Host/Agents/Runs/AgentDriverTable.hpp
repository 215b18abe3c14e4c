// Which driver starts the turns of each agent kind (filled by the drivers' library).
#pragma once

#include "Tamzil_Host/Agents/Model/AgentDriver.hpp"
#include "Tamzil_Host/Agents/Model/AgentEventSink.hpp"
#include "Tamzil_Host/Agents/Model/AgentKindNames.hpp"

#include "tamzil/v1/agent/agent_turn.pb.h"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

namespace tamzil::agents {

class AgentRunEngine;

class AgentDriverTable {
public:
    struct Entry {
        std::shared_ptr<AgentDriver> driver;
        // The start-phase line written once the engine's start returned
        // ("sidecar acked" for the sidecar drivers, else "process spawned").
        std::string startedPhase;
    };

    void add(AgentKind kind, Entry entry);
    // Null for a kind without a driver.
    const Entry* find(AgentKind kind) const;

    // A driver's start entry: the engine's start with the shared driver and
    // the phase line of its outcome ("service failed" with "error=<error>").
    static boost::asio::awaitable<void> startTurn(AgentRunEngine& engine, Entry entry, std::string turnId,
                                                  v1::agent::AgentTurnStart start, std::shared_ptr<AgentEventSink> sink);

private:
    std::map<int, Entry> entries_;
};

}  // namespace tamzil::agents
