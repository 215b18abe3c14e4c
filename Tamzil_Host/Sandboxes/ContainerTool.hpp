// The container command-line tool: finding it, running it, and the small commands every sandbox operation uses.
#pragma once

#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Sandboxes/SandboxSettings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::host {

// An argument list built outside the coroutines (no braced lists of literals inside their bodies).
template <class... Words>
std::vector<std::string> toolArguments(Words&&... words) {
    std::vector<std::string> arguments;
    arguments.reserve(sizeof...(words));
    (arguments.emplace_back(std::forward<Words>(words)), ...);
    return arguments;
}

class ContainerTool {
public:
    static constexpr const char* notInstalledText = "Apple container CLI is not installed or not on PATH";

    explicit ContainerTool(const SandboxSettings& settings) : settings_(settings) {}

    // What an interactive login zsh prints for `command -v container`, looked up anew on every call.
    boost::asio::awaitable<std::optional<std::string>> locate() const;
    // One run of a program with no working directory and the tools' environment; each output keeps
    // at most outputLimit bytes.
    boost::asio::awaitable<ProcessRunnerResult> run(std::string executable, std::vector<std::string> args,
                                                    std::chrono::milliseconds timeout,
                                                    std::size_t outputLimit = std::numeric_limits<std::size_t>::max()) const;

    // "<label> timed out", "<label> exited with code <n>" and ": <detail>" when there is one.
    static std::string describeFailure(const std::string& label, const ProcessRunnerResult& result);
    // The exit code as the container tool's callers see it (-1 for a program that never started).
    static int exitCode(const ProcessRunnerResult& result) { return result.terminationStatus(); }
    // The trimmed output text, empty when absent or not UTF-8.
    static std::string trimmedStdout(const ProcessRunnerResult& result);
    static std::string trimmedStderr(const ProcessRunnerResult& result);

    // Runs `cd '<cwd>' && <command>` in a login bash inside the container; throws on a time-out or a non-zero exit.
    boost::asio::awaitable<void> exec(std::string containerName, std::string command, std::string cwd,
                                      std::chrono::milliseconds timeout, bool detach) const;
    // The script of an in-container command: "cd " + quoted directory + " && " + command.
    static std::string execScript(const std::string& cwd, const std::string& command);
    // Stop (result ignored), then forced delete; true when the delete exited 0.
    boost::asio::awaitable<bool> removeContainer(std::string containerName) const;
    // Creates the named volume; a failure (one that exists already) is not reported.
    boost::asio::awaitable<void> ensureVolume(std::string volume) const;

private:
    const SandboxSettings& settings_;
};

}  // namespace tamzil::host
