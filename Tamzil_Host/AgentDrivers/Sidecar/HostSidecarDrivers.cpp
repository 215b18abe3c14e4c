// hostSidecarDriver: a sidecar driver wired to the host's installer folder, credentials and MCP servers.
#include "Tamzil_Host/AgentDrivers/Sidecar/HostSidecarDrivers.hpp"

#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarInstaller.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"
#include "Tamzil_Host/Agents/Turns/McpServerConfiguration.hpp"

namespace tamzil::drivers {

std::shared_ptr<SidecarDriver> hostSidecarDriver(SidecarKind sidecar, const HostAgentDriverDependencies& dependencies) {
    SidecarInstaller::Settings installer;
    installer.package = sidecar == SidecarKind::claude ? SidecarPackage::claude() : SidecarPackage::copilot();
    installer.blocking = dependencies.blocking;

    SidecarDriver::Dependencies driver;
    driver.sidecar = sidecar;
    driver.installer = SidecarInstaller::make(std::move(installer));
    driver.blocking = dependencies.blocking;
    if (const auto credentials = dependencies.credentials)
        driver.hasLocalCredential = [credentials](std::string_view agent) { return credentials->detection().hasLocalCredential(agent); };
    if (const auto mcpServers = dependencies.mcpServers)
        driver.mcpServerConfigs = [mcpServers](const SidecarDriver::McpReferences& references, const std::string& workspace) {
            return mcpServers->mcpServerConfigs(references, workspace);
        };
    return SidecarDriver::make(std::move(driver));
}

}  // namespace tamzil::drivers
