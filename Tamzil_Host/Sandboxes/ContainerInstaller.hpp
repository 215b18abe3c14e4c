// The container tool's installer: opened at most once per run of the host when the tool is missing.
#pragma once

#include "Tamzil_Host/Sandboxes/ContainerTool.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::host {

// Fetches the tool's installer package and hands it to the system to open.
class InstallerPackage {
public:
    virtual ~InstallerPackage() = default;
    // True when the package was downloaded and opened (the installation is not awaited).
    virtual boost::asio::awaitable<bool> downloadAndOpen() = 0;
};

// Linux has no installer of the container tool (podman behind the shim takes its place):
// nothing is downloaded or opened, and the caller is told where to read instead.
class NoInstallerPackage final : public InstallerPackage {
public:
    boost::asio::awaitable<bool> downloadAndOpen() override;
};

class ContainerInstaller {
public:
    static constexpr const char* alreadyOpenText =
        "Apple Container CLI installer is already open on your Mac. Complete the macOS Installer window and try again.";
    static constexpr const char* openingText =
        "Opening the Apple Container CLI installer on your Mac. Complete the installation and try this action again.";
    // Where to read on Linux in place of the project's release page.
    static constexpr const char* manualInstallPlace = "the \"Container sandboxes (podman)\" section of README.md";

    ContainerInstaller(const ContainerTool& tool, std::string releaseAddress, std::shared_ptr<InstallerPackage> package)
        : tool_(tool), releaseAddress_(std::move(releaseAddress)), package_(std::move(package)) {}

    // Starts the installer unless this process already has; the sentence for the caller.
    boost::asio::awaitable<std::string> startInstallerOnce();
    static std::string downloadFailedText();

    // The download address of the signed installer package in the latest release, or nullopt.
    boost::asio::awaitable<std::optional<std::string>> resolveInstallerURL() const;
    // The first asset named "container-…-installer-signed.pkg" (any case) of a release record.
    static std::optional<std::string> installerAssetURL(const std::string& releaseJson);

private:
    const ContainerTool& tool_;
    std::string releaseAddress_;
    std::shared_ptr<InstallerPackage> package_;
    std::mutex installerLock_;
    bool installerLaunched_ = false;
};

}  // namespace tamzil::host
