// The once-only installer entry and the latest release's package address.
#include "Tamzil_Host/Sandboxes/ContainerInstaller.hpp"

#include "Platform/Text/BoundedJson.hpp"

#include <algorithm>

namespace tamzil::host {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<bool> NoInstallerPackage::downloadAndOpen() { co_return false; }

std::string ContainerInstaller::downloadFailedText() {
    return std::string("Apple Container CLI is not installed and the auto-installer failed to download. Install manually from ") +
           manualInstallPlace + " and try again.";
}

asio::awaitable<std::string> ContainerInstaller::startInstallerOnce() {
    {
        std::lock_guard lock(installerLock_);
        if (installerLaunched_) co_return alreadyOpenText;
        installerLaunched_ = true;
    }
    bool opened = false;
    if (package_) opened = co_await package_->downloadAndOpen();
    if (opened) co_return openingText;
    {
        std::lock_guard lock(installerLock_);
        installerLaunched_ = false;
    }
    co_return downloadFailedText();
}

asio::awaitable<std::optional<std::string>> ContainerInstaller::resolveInstallerURL() const {
    auto args = toolArguments("-L", "-f", "-sS", "-H", "Accept: application/vnd.github+json", releaseAddress_);
    std::string curl = "/usr/bin/curl";
    const auto result = co_await tool_.run(std::move(curl), std::move(args), 30s);
    const auto body = result.stdoutText();
    if (ContainerTool::exitCode(result) != 0 || !body || body->empty()) co_return std::nullopt;
    co_return installerAssetURL(*body);
}

std::optional<std::string> ContainerInstaller::installerAssetURL(const std::string& releaseJson) {
    const auto release = platform::BoundedJson::parse(releaseJson);
    if (!release || !release->is_object()) return std::nullopt;
    const auto assets = release->find("assets");
    if (assets == release->end() || !assets->is_array()) return std::nullopt;
    for (const auto& asset : *assets) {
        if (!asset.is_object()) return std::nullopt;
        const auto name = asset.find("name");
        const auto url = asset.find("browser_download_url");
        if (name == asset.end() || url == asset.end() || !name->is_string() || !url->is_string()) continue;
        std::string lower = name->get<std::string>();
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.starts_with("container-") && lower.ends_with("-installer-signed.pkg")) return url->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace tamzil::host
