// The host's Claude and Copilot drivers with their installers, made from the host's services.
#pragma once

#include "Tamzil_Host/AgentDrivers/HostAgentDrivers.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarDriver.hpp"

#include <memory>

namespace tamzil::drivers {

// Sidecar folders under the application-support folder; the login look-up of
// the agents' detection and the host's MCP servers.
std::shared_ptr<SidecarDriver> hostSidecarDriver(SidecarKind sidecar, const HostAgentDriverDependencies& dependencies);

}  // namespace tamzil::drivers
