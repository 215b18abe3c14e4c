// The worker start with its readiness poll, and the workspace preparation, as in-container command lines.
#include "Tamzil_Host/Sandboxes/SandboxWorkerStart.hpp"

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Processes/ShellQuoting.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::host {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

double sandboxSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string SandboxWorkerStart::unpackCommand(const std::string& tarballFileName) {
    return "set -e\nmkdir -p /app /app/.internal\ntar -xzf " + shellSingleQuoted("/tmp/agent-sandbox/" + tarballFileName) +
           " -C /app";
}

std::string SandboxWorkerStart::workerCommand() {
    return "cd /app && node server.mjs > " + shellSingleQuoted("/app/.internal/worker.log") + " 2>&1";
}

std::string SandboxWorkerStart::readinessScript() {
    return ContainerTool::execScript("/", "grep -q 'broker.*ready' " + shellSingleQuoted("/app/.internal/worker.log") +
                                              " 2>/dev/null");
}

std::string SandboxWorkerStart::clearCommand() {
    const std::string all = shellSingleQuoted("/workspace/.");
    return "mkdir -p " + shellSingleQuoted("/workspace") + "\nrm -rf " + all + "/* " + all + "/.[!.]* 2>/dev/null || true";
}

std::string SandboxWorkerStart::cloneCommand(const std::string& gitUrl, const std::string& branch) {
    // "--" keeps an address from being read as an option (addresses beginning with "-" are refused earlier too).
    return "git clone --depth 1 --branch " + shellSingleQuoted(branch) + " -- " + shellSingleQuoted(gitUrl) + " " +
           shellSingleQuoted("/workspace");
}

std::string SandboxWorkerStart::installCommand() {
    return "cd " + shellSingleQuoted("/workspace") + " && pnpm install --store-dir /root/.local/share/pnpm/store --reporter=silent";
}

std::string SandboxWorkerStart::serverCommand(std::int32_t port) {
    const std::string p = std::to_string(port);
    return "cd " + shellSingleQuoted("/workspace") + " && HOSTNAME=0.0.0.0 PORT=" + p + " npm run dev -- --webpack -H 0.0.0.0 -p " +
           p + " > /tmp/next.log 2>&1";
}

asio::awaitable<double> SandboxWorkerStart::startWorker(std::string containerName, std::string tarballFileName) const {
    const auto start = std::chrono::steady_clock::now();
    const std::string root = "/";
    const std::string app = "/app";
    const std::string unpack = unpackCommand(tarballFileName);
    co_await tool_.exec(containerName, unpack, root, 60s, false);
    const std::string worker = workerCommand();
    co_await tool_.exec(containerName, worker, app, 10s, true);
    const auto deadline = std::chrono::steady_clock::now() + settings_.workerReadyDeadline;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    while (std::chrono::steady_clock::now() < deadline) {
        const bool ready = co_await workerReady(containerName);
        if (ready) co_return sandboxSecondsSince(start);
        pause.expires_after(settings_.workerPollInterval);
        co_await pause.async_wait(asio::use_awaitable);
    }
    throw BrokerError::application("sandbox worker never reported broker.ready", bus::BusErrorCode::timeout);
}

asio::awaitable<bool> SandboxWorkerStart::workerReady(const std::string& containerName) const {
    const auto path = co_await tool_.locate();
    if (!path) co_return false;
    auto args = toolArguments("exec", containerName, "bash", "-lc", readinessScript());
    std::string program = *path;
    const auto result = co_await tool_.run(std::move(program), std::move(args), 5s);
    co_return !result.timedOut && ContainerTool::exitCode(result) == 0;
}

asio::awaitable<double> SandboxWorkerStart::prepareWorkspace(std::string containerName, std::string gitUrl, std::string branch,
                                                             std::int32_t port) const {
    const auto start = std::chrono::steady_clock::now();
    const std::string root = "/";
    const std::string workspace = "/workspace";
    const std::string clear = clearCommand();
    co_await tool_.exec(containerName, clear, root, 30s, false);
    const std::string clone = cloneCommand(gitUrl, branch);
    co_await tool_.exec(containerName, clone, root, 180s, false);
    const std::string install = installCommand();
    co_await tool_.exec(containerName, install, workspace, 300s, false);
    const std::string server = serverCommand(port);
    co_await tool_.exec(containerName, server, workspace, 10s, true);
    co_return sandboxSecondsSince(start);
}

}  // namespace tamzil::host
