// The drivers of this host: the one place a driver joins the kind-to-driver table.
#pragma once

#include "Tamzil_Host/Agents/Runs/AgentDriverTable.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace tamzil::files {
class FileMirror;
}

namespace tamzil::agents {
class AgentDetection;
class McpServerConfiguration;
}  // namespace tamzil::agents

namespace tamzil::drivers {

// What the drivers need from the rest of the host to be made; each driver
// adds the fields it uses.
struct HostAgentDriverDependencies {
    // Where blocking probes run (an agent's local login).
    boost::asio::any_io_executor blocking;
    std::shared_ptr<const agents::AgentDetection> agentDetection;
    std::shared_ptr<const agents::McpServerConfiguration> mcpServers;
    // Cursor's file writes go through it.
    std::shared_ptr<files::FileMirror> fileMirror;
};

// One line per agent kind; a kind without a line answers "unsupported agent kind".
agents::AgentDriverTable hostAgentDriverTable(const HostAgentDriverDependencies& dependencies);

}  // namespace tamzil::drivers
