// AppBuildFamilies: the services made with the settings the program hands down.
#include "Tamzil_Host/AppBuilds/AppBuildFamilies.hpp"

#include "Tamzil_Host/AppBuilds/AndroidService.hpp"
#include "Tamzil_Host/AppBuilds/AppBuildInstallHandlers.hpp"
#include "Tamzil_Host/AppBuilds/AppBuildSettings.hpp"
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"

namespace tamzil::host {

AppBuildFamilies::AppBuildFamilies(boost::asio::any_io_executor executor, BusPublishing* publishing, RemoteLogger& logger,
                                   const std::filesystem::path& supportDirectory, const std::string& deviceId,
                                   std::function<std::string()> signedInUser) {
    auto& tokens = identity::InstallArtifactToken::shared();
    tokens_ = &tokens;
    xcode_ = XcodeService::make({executor, publishing, &logger, supportDirectory, deviceId,
                                 &tokens, AppBuildSettings::otaLinkBaseUrl()});
    android_ = AndroidService::make({executor, publishing, &logger, supportDirectory, deviceId,
                                     &tokens, AppBuildSettings::otaRelayDomain()});
    downloads_ = std::make_shared<AppBuildInstallHandlers>(xcode_, android_, std::move(signedInUser),
                                                           AppBuildSettings::otaRelayDomain());
}

void AppBuildFamilies::endFeedsOf(const std::string& userId, const std::string& deviceId) const {
    xcode_->events().stopStreamsTo(userId, deviceId);
    android_->events().stopStreamsTo(userId, deviceId);
    tokens_->revokeRequestedBy(userId, deviceId);
}

}  // namespace tamzil::host
