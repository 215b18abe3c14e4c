// Why a sidecar could not be made ready to run.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tamzil::drivers {

class SidecarInstallError : public std::runtime_error {
public:
    enum class Kind { npmInstallFailed, writeFailed, nodeNotFound };

    // What of npm's output the description shows.
    static constexpr std::size_t shownOutputCharacters = 800;

    // "<Agent> sidecar npm install failed (exit <code>)", then ":", a line feed
    // and the output's first shownOutputCharacters characters when there is any.
    static SidecarInstallError npmInstallFailed(const std::string& agentName, std::string output, int exitCode);
    // "Failed to write <Agent> sidecar files: <message>".
    static SidecarInstallError writeFailed(const std::string& agentName, const std::string& message);
    static SidecarInstallError nodeNotFound();

    Kind kind() const { return kind_; }
    const std::string& output() const { return output_; }
    int exitCode() const { return exitCode_; }

private:
    SidecarInstallError(Kind kind, const std::string& description, std::string output, int exitCode)
        : std::runtime_error(description), kind_(kind), output_(std::move(output)), exitCode_(exitCode) {}

    Kind kind_;
    std::string output_;
    int exitCode_;
};

}  // namespace tamzil::drivers
