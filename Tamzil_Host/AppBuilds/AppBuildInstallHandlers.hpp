// The install downloads the preview routes hand over: "/ota/" to the iOS handler, "/android-install/" to the Android one.
#pragma once

#include "Tamzil_Host/Preview/InstallDownloadHandlers.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tamzil::host {

class AndroidService;
class XcodeService;

class AppBuildInstallHandlers final : public InstallDownloadHandlers {
public:
    // signedInUser: the signed-in user's id, empty when nobody is signed in.
    AppBuildInstallHandlers(std::shared_ptr<XcodeService> xcode, std::shared_ptr<AndroidService> android,
                            std::function<std::string()> signedInUser, std::string relayDomain);

    boost::asio::awaitable<std::optional<InstallAnswer>> handleOta(std::string path, std::string method,
                                                                  std::optional<std::string> range) override;
    boost::asio::awaitable<std::optional<InstallAnswer>> handleAndroidInstall(std::string path, std::string method,
                                                                             std::optional<std::string> range) override;

private:
    std::shared_ptr<XcodeService> xcode_;
    std::shared_ptr<AndroidService> android_;
    std::function<std::string()> signedInUser_;
    std::string relayDomain_;
};

}  // namespace tamzil::host
