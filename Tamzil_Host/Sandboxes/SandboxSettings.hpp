// What the sandbox service reads from its surroundings: the tools' environment, host variables, folders and addresses.
#pragma once

#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

class DiskWorkRunner;
class RemoteLogger;

struct SandboxSettings {
    static constexpr const char* tarballVariable = "TAMZIL_SANDBOX_TARBALL_PATH";
    static constexpr const char* imageDirVariable = "TAMZIL_APPLE_SANDBOX_IMAGE_DIR";
    static constexpr const char* sandboxBusUrlVariable = "TAMZIL_SANDBOX_NATS_URL";
    static constexpr const char* fallbackBusUrlVariable = "TAMZIL_SANDBOX_FALLBACK_BUS_URL";
    static constexpr const char* releaseAddressVariable = "TAMZIL_CONTAINER_RELEASE_URL";
    static constexpr const char* tarballFileName = "sandbox-internal.tar.gz";

    // The environment of every tool run (the login shell that finds the tool included).
    std::function<EnvironmentMap()> toolEnvironment;
    // A variable of the host's own environment, nullopt when unset.
    std::function<std::optional<std::string>(const char* name)> hostVariable;
    // The user's home folder (~/.tamzil lies below it).
    std::filesystem::path home;
    // The tarball shipped beside the program (the bundle's resource on the Mac).
    std::filesystem::path bundledTarball;
    // Private per-container folders: the tarball copy mounted into the container, the env file.
    std::filesystem::path privateFolders;
    // The host's own bus server, the fallback given to sandboxes when it is a loopback address, the web API.
    std::function<std::string()> busUrl;
    std::function<std::string()> fallbackBusUrl;
    std::function<std::string()> webApiAddress;
    // The latest-release record of the container tool's project.
    std::string releaseAddress;
    RemoteLogger* logger = nullptr;
    // Runs the look-ups of candidate paths and the launch files' writes, each a bounded step; the
    // service makes one of its own when none is given.
    std::shared_ptr<DiskWorkRunner> diskWork;
    // How long the worker has to report ready, and the pause between probes.
    std::chrono::milliseconds workerReadyDeadline{60'000};
    std::chrono::milliseconds workerPollInterval{300};

    // The host's real surroundings, its build settings and their environment overrides; the program hands
    // down its own bus server and web API addresses.
    static SandboxSettings host(RemoteLogger& logger, std::function<std::string()> busUrl,
                                std::function<std::string()> webApiAddress);
    // The build's fallback bus address for sandboxes, overridden by TAMZIL_SANDBOX_FALLBACK_BUS_URL.
    static std::string configuredFallbackBusUrl();
    // The build's latest-release address, overridden by TAMZIL_CONTAINER_RELEASE_URL.
    static std::string configuredReleaseAddress();
};

}  // namespace tamzil::host
