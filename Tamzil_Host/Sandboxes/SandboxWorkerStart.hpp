// What comes up inside a new sandbox container: the sandbox worker, and the user's clone with its development server.
#pragma once

#include "Tamzil_Host/Sandboxes/ContainerTool.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace tamzil::host {

class SandboxWorkerStart {
public:
    SandboxWorkerStart(const ContainerTool& tool, const SandboxSettings& settings) : tool_(tool), settings_(settings) {}

    // Unpacks the tarball into /app, starts `node server.mjs` detached and polls its log for a
    // "broker.*ready" line; the seconds until it was found.
    boost::asio::awaitable<double> startWorker(std::string containerName, std::string tarballFileName) const;
    // Empties /workspace, clones the branch shallowly, installs packages and starts the development
    // server detached; the seconds it took.
    boost::asio::awaitable<double> prepareWorkspace(std::string containerName, std::string gitUrl, std::string branch,
                                                    std::int32_t port) const;

    // The in-container command lines, as they are run.
    static std::string unpackCommand(const std::string& tarballFileName);
    static std::string workerCommand();
    static std::string readinessScript();
    static std::string clearCommand();
    static std::string cloneCommand(const std::string& gitUrl, const std::string& branch);
    static std::string installCommand();
    static std::string serverCommand(std::int32_t port);

private:
    boost::asio::awaitable<bool> workerReady(const std::string& containerName) const;

    const ContainerTool& tool_;
    const SandboxSettings& settings_;
};

}  // namespace tamzil::host
