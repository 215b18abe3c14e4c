// The drivers of this host: the one place a driver joins the kind-to-driver table.
#pragma once

#include "Tamzil_Host/Agents/Runs/AgentDriverTable.hpp"

namespace tamzil::drivers {

// What the drivers need from the rest of the host to be made; each driver
// adds the fields it uses.
struct HostAgentDriverDependencies {};

// One line per agent kind; a kind without a line answers "unsupported agent kind".
agents::AgentDriverTable hostAgentDriverTable(const HostAgentDriverDependencies& dependencies);

}  // namespace tamzil::drivers
