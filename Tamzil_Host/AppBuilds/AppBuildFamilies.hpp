// The app-build services the program makes once: the xcode and android families and their install downloads.
#pragma once

#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tamzil::identity {
class InstallArtifactToken;
}

namespace tamzil::host {

class AndroidService;
class DiskWorkRunner;
class AppBuildInstallHandlers;
class RemoteLogger;
class XcodeService;

class AppBuildFamilies {
public:
    // Builds under supportDirectory (~/.tamzil in the program), this host's device id, the process's install
    // tokens and the over-the-air settings. signedInUser: the signed-in user's id, empty when nobody is signed in.
    AppBuildFamilies(boost::asio::any_io_executor executor, BusPublishing* publishing, RemoteLogger& logger,
                     const std::filesystem::path& supportDirectory, const std::string& deviceId,
                     std::function<std::string()> signedInUser, std::shared_ptr<DiskWorkRunner> diskWork = nullptr);

    XcodeService* xcode() const { return xcode_.get(); }
    AndroidService* android() const { return android_.get(); }
    // What the preview routes call for "/ota/" and "/android-install/" requests.
    std::shared_ptr<AppBuildInstallHandlers> installDownloads() const { return downloads_; }
    // A device's trust ended: the build logs streaming to it stop (the builds are the user's and
    // go on) and the install links it was handed are refused.
    void endFeedsOf(const std::string& userId, const std::string& deviceId) const;

private:
    std::shared_ptr<XcodeService> xcode_;
    std::shared_ptr<AndroidService> android_;
    std::shared_ptr<AppBuildInstallHandlers> downloads_;
    identity::InstallArtifactToken* tokens_ = nullptr;
    RemoteLogger* logger_ = nullptr;
};

}  // namespace tamzil::host
