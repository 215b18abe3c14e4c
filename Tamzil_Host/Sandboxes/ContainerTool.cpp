// The container tool's location, its runs and the failure wording of a finished run.
#include "Tamzil_Host/Sandboxes/ContainerTool.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Processes/LoginShell.hpp"
#include "Tamzil_Host/Processes/ShellQuoting.hpp"

namespace tamzil::host {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::string containerToolTrimmed(const std::optional<std::string>& text) {
    return text ? std::string(platform::UnicodeText::trimWhitespaceAndNewlines(*text)) : std::string();
}

}  // namespace

asio::awaitable<std::optional<std::string>> ContainerTool::locate() const {
    auto args = LoginShell::arguments("command -v container");
    args.insert(args.begin(), "zsh");
    std::string shell = "/usr/bin/env";
    const auto result = co_await run(std::move(shell), std::move(args), 5s);
    const std::string path = trimmedStdout(result);
    if (exitCode(result) != 0 || path.empty()) co_return std::nullopt;
    co_return path;
}

asio::awaitable<ProcessRunnerResult> ContainerTool::run(std::string executable, std::vector<std::string> args,
                                                        std::chrono::milliseconds timeout, std::size_t outputLimit) const {
    ProcessRunner::Options options;
    options.outputLimit = outputLimit;
    options.env = settings_.toolEnvironment ? settings_.toolEnvironment() : childProcessEnvironment();
    options.timeout = timeout;
    options.reportStartFailure = true;
    std::filesystem::path program = std::move(executable);
    auto result = co_await ProcessRunner::run(std::move(program), std::move(args), std::move(options));
    co_return result;
}

std::string ContainerTool::trimmedStdout(const ProcessRunnerResult& result) {
    return containerToolTrimmed(result.stdoutText());
}

std::string ContainerTool::trimmedStderr(const ProcessRunnerResult& result) {
    return containerToolTrimmed(result.stderrText());
}

std::string ContainerTool::describeFailure(const std::string& label, const ProcessRunnerResult& result) {
    if (result.timedOut) return label + " timed out";
    std::string detail = trimmedStderr(result);
    if (detail.empty()) detail = trimmedStdout(result);
    std::string text = label + " exited with code " + std::to_string(exitCode(result));
    if (!detail.empty()) text += ": " + detail;
    return text;
}

std::string ContainerTool::execScript(const std::string& cwd, const std::string& command) {
    return "cd " + shellSingleQuoted(cwd) + " && " + command;
}

asio::awaitable<void> ContainerTool::exec(std::string containerName, std::string command, std::string cwd,
                                          std::chrono::milliseconds timeout, bool detach) const {
    const auto tool = co_await locate();
    ProcessRunnerResult result;
    if (tool) {
        auto args = toolArguments("exec");
        if (detach) args.emplace_back("--detach");
        args.push_back(std::move(containerName));
        args.emplace_back("bash");
        args.emplace_back("-lc");
        args.push_back(execScript(cwd, command));
        std::string program = *tool;
        result = co_await run(std::move(program), std::move(args), timeout);
    } else {
        result.stderr = notInstalledText;
        result.exitCode = -1;
        result.started = false;
    }
    if (result.timedOut) throw BrokerError::application("container exec timed out", bus::BusErrorCode::timeout);
    if (exitCode(result) != 0)
        throw BrokerError::application(describeFailure("container exec", result), bus::BusErrorCode::internalError);
}

asio::awaitable<bool> ContainerTool::removeContainer(std::string containerName) const {
    const auto tool = co_await locate();
    if (!tool) co_return false;
    auto stop = toolArguments("stop", containerName);
    std::string program = *tool;
    co_await run(program, std::move(stop), 30s);
    auto remove = toolArguments("delete", "-f", containerName);
    const auto deleted = co_await run(std::move(program), std::move(remove), 30s);
    co_return exitCode(deleted) == 0;
}

asio::awaitable<void> ContainerTool::ensureVolume(std::string volume) const {
    const auto tool = co_await locate();
    if (!tool) co_return;
    auto args = toolArguments("volume", "create", std::move(volume));
    std::string program = *tool;
    co_await run(std::move(program), std::move(args), 10s);
}

}  // namespace tamzil::host
