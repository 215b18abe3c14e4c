// The installer's failures and their descriptions.
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarInstallError.hpp"

#include "Tamzil_Host/Agents/AppServer/StderrLines.hpp"

namespace tamzil::drivers {

SidecarInstallError SidecarInstallError::npmInstallFailed(const std::string& agentName, std::string output, int exitCode) {
    std::string description = agentName + " sidecar npm install failed (exit " + std::to_string(exitCode) + ")";
    if (!output.empty()) description += ":\n" + StderrLines::firstCharacters(output, shownOutputCharacters);
    return {Kind::npmInstallFailed, description, std::move(output), exitCode};
}

SidecarInstallError SidecarInstallError::writeFailed(const std::string& agentName, const std::string& message) {
    return {Kind::writeFailed, "Failed to write " + agentName + " sidecar files: " + message, {}, 0};
}

SidecarInstallError SidecarInstallError::nodeNotFound() {
    return {Kind::nodeNotFound, "Node.js not found. Install Node.js or make it visible to your login shell.", {}, 0};
}

}  // namespace tamzil::drivers
