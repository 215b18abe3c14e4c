// The drivers of this host, one line each.
#include "Tamzil_Host/AgentDrivers/HostAgentDrivers.hpp"

#include "Tamzil_Host/AgentDrivers/Codex/CodexDriver.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/HostSidecarDrivers.hpp"

namespace tamzil::drivers {

agents::AgentDriverTable hostAgentDriverTable(const HostAgentDriverDependencies& dependencies) {
    agents::AgentDriverTable table;
    // One line per driver: table.add(<kind>, {<its shared driver>, <its started phase>});
    table.add(v1::agent::AGENT_KIND_CLAUDE, {hostSidecarDriver(SidecarKind::claude, dependencies), "sidecar acked"});
    table.add(v1::agent::AGENT_KIND_COPILOT, {hostSidecarDriver(SidecarKind::copilot, dependencies), "sidecar acked"});
    table.add(v1::agent::AGENT_KIND_CODEX, {CodexDriver::make({.blocking = dependencies.blocking,
                                                               .credentials = dependencies.credentials,
                                                               .keychain = dependencies.keychain,
                                                               .mcpServers = dependencies.mcpServers}),
                                            "process spawned"});
    return table;
}

}  // namespace tamzil::drivers
