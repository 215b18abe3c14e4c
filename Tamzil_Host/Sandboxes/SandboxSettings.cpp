// The sandbox service's surroundings as the running host has them.
#include "Tamzil_Host/Sandboxes/SandboxSettings.hpp"

#include "Platform/Files/EnvironmentSetting.hpp"
#include "Platform/Files/StandardFolders.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <cstdlib>
#include <utility>

namespace tamzil::host {

namespace {

std::filesystem::path sandboxProgramFolder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program.parent_path();
}

}  // namespace

std::string SandboxSettings::configuredFallbackBusUrl() {
    return platform::environmentSetting(fallbackBusUrlVariable, TAMZIL_SANDBOX_FALLBACK_BUS_URL);
}

std::string SandboxSettings::configuredReleaseAddress() {
    return platform::environmentSetting(releaseAddressVariable, TAMZIL_CONTAINER_RELEASE_URL);
}

SandboxSettings SandboxSettings::host(RemoteLogger& logger, std::function<std::string()> busUrl,
                                      std::function<std::string()> webApiAddress) {
    SandboxSettings settings;
    settings.toolEnvironment = [] { return childProcessEnvironment(); };
    settings.hostVariable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    settings.home = homeDirectoryPath();
    settings.bundledTarball = sandboxProgramFolder() / tarballFileName;
    settings.privateFolders = platform::StandardFolders::caches() / "sandboxes";
    settings.busUrl = std::move(busUrl);
    settings.fallbackBusUrl = [] { return configuredFallbackBusUrl(); };
    settings.webApiAddress = std::move(webApiAddress);
    settings.releaseAddress = configuredReleaseAddress();
    settings.logger = &logger;
    return settings;
}

}  // namespace tamzil::host
