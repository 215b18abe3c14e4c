// The drivers of this host, one line each.
#include "Tamzil_Host/AgentDrivers/HostAgentDrivers.hpp"

#include "Tamzil_Host/AgentDrivers/Codex/CodexDriver.hpp"
#include "Tamzil_Host/AgentDrivers/Cursor/CursorDriver.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/HostSidecarDrivers.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"

namespace tamzil::drivers {

namespace {

std::shared_ptr<CursorDriver> makeCursorDriver(const HostAgentDriverDependencies& dependencies) {
    CursorDriver::Dependencies d;
    if (dependencies.credentials)
        d.hasLocalLogin = [credentials = dependencies.credentials] { return credentials->detection().localCredential("cursor"); };
    d.blocking = dependencies.blocking;
    d.diskWork = dependencies.agentDiskWork;
    d.mcpServers = dependencies.mcpServers;
    d.diskSteps = dependencies.diskSteps;
    d.fileMirror = dependencies.fileMirror;
    d.home = host::homeDirectoryPath();
    return CursorDriver::make(std::move(d));
}

}  // namespace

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
    table.add(v1::agent::AGENT_KIND_CURSOR, {makeCursorDriver(dependencies), "process spawned"});
    return table;
}

}  // namespace tamzil::drivers
