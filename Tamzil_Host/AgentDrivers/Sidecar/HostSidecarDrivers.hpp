// The host's Claude and Copilot drivers with their installers, made from the host's services.
#pragma once

#include "Tamzil_Host/AgentDrivers/HostAgentDrivers.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarDriver.hpp"

#include <memory>

namespace tamzil::drivers {

// Sidecar folders under the application-support folder; the login look-up of
// the agents' detection and the host's MCP servers.
std::shared_ptr<SidecarDriver> hostSidecarDriver(SidecarKind sidecar, const HostAgentDriverDependencies& dependencies);

// The agent's MCP servers from the host's configuration. Claude Code's SDK puts them on the
// agent's command line, so its headers name TAMZIL_MCP_TOKEN and the token goes into the
// sidecar's environment; Copilot's SDK hands them over a pipe, token and all.
decltype(SidecarDriver::Dependencies::mcpServerConfigs) sidecarMcpServers(
    SidecarKind sidecar, std::shared_ptr<const agents::McpServerConfiguration> configuration);

}  // namespace tamzil::drivers
