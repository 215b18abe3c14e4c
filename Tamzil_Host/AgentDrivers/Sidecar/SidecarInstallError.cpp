// The installer's failures and their descriptions.
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarInstallError.hpp"

#include "Platform/Text/UnicodeText.hpp"

namespace tamzil::drivers {

namespace {

std::string firstCharactersOf(std::string_view text, std::size_t count) {
    std::string kept;
    std::size_t taken = 0;
    platform::UnicodeText::forEachCodePoint(text, [&](int, std::string_view bytes) {
        if (taken++ < count) kept.append(bytes);
    });
    return kept;
}

}  // namespace

SidecarInstallError SidecarInstallError::npmInstallFailed(const std::string& agentName, std::string output, int exitCode) {
    std::string description = agentName + " sidecar npm install failed (exit " + std::to_string(exitCode) + ")";
    if (!output.empty()) description += ":\n" + firstCharactersOf(output, shownOutputCharacters);
    return {Kind::npmInstallFailed, description, std::move(output), exitCode};
}

SidecarInstallError SidecarInstallError::writeFailed(const std::string& agentName, const std::string& message) {
    return {Kind::writeFailed, "Failed to write " + agentName + " sidecar files: " + message, {}, 0};
}

SidecarInstallError SidecarInstallError::nodeNotFound() {
    return {Kind::nodeNotFound, "Node.js not found. Install Node.js or make it visible to your login shell.", {}, 0};
}

}  // namespace tamzil::drivers
