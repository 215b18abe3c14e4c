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
    if (dependencies.mcpServers) driver.mcpServerConfigs = sidecarMcpServers(sidecar, dependencies.mcpServers);
    return SidecarDriver::make(std::move(driver));
}

decltype(SidecarDriver::Dependencies::mcpServerConfigs) sidecarMcpServers(
    SidecarKind sidecar, std::shared_ptr<const agents::McpServerConfiguration> configuration) {
    return [configuration = std::move(configuration), sidecar](const SidecarDriver::McpReferences& references,
                                                               const std::string& workspace) -> std::optional<SidecarDriver::McpServers> {
        if (sidecar == SidecarKind::copilot) {
            auto servers = configuration->mcpServerConfigs(references, workspace);
            if (!servers) return std::nullopt;
            return SidecarDriver::McpServers{std::move(*servers), std::nullopt};
        }
        auto claude = configuration->claudeMcpServerConfigs(references, workspace);
        if (!claude) return std::nullopt;
        return SidecarDriver::McpServers{std::move(claude->servers), std::move(claude->token)};
    };
}

}  // namespace tamzil::drivers
