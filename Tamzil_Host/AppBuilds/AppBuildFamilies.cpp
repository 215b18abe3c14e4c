// AppBuildFamilies: the services made with the settings the program hands down.
#include "Tamzil_Host/AppBuilds/AppBuildFamilies.hpp"

#include "Tamzil_Host/AppBuilds/AndroidService.hpp"
#include "Tamzil_Host/AppBuilds/AppBuildInstallHandlers.hpp"
#include "Tamzil_Host/AppBuilds/AppBuildSettings.hpp"
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"

namespace tamzil::host {

AppBuildFamilies::AppBuildFamilies(boost::asio::any_io_executor executor, BusPublishing* publishing, RemoteLogger& logger,
                                   const std::filesystem::path& supportDirectory, const std::string& deviceId,
                                   std::function<std::string()> signedInUser, std::shared_ptr<DiskWorkRunner> diskWork)
    : logger_(&logger) {
    auto& tokens = identity::InstallArtifactToken::shared();
    tokens_ = &tokens;
    XcodeService::Dependencies xcode{executor, publishing, &logger, supportDirectory, deviceId,
                                     &tokens, AppBuildSettings::otaLinkBaseUrl()};
    xcode.diskWork = diskWork;
    xcode_ = XcodeService::make(std::move(xcode));
    AndroidService::Dependencies android{executor, publishing, &logger, supportDirectory, deviceId,
                                         &tokens, AppBuildSettings::otaRelayDomain()};
    android.diskWork = std::move(diskWork);
    android_ = AndroidService::make(std::move(android));
    downloads_ = std::make_shared<AppBuildInstallHandlers>(xcode_, android_, std::move(signedInUser),
                                                           AppBuildSettings::otaRelayDomain());
}

void AppBuildFamilies::endFeedsOf(const std::string& userId, const std::string& deviceId) const {
    const std::size_t xcode = xcode_->events().stopStreamsTo(userId, deviceId);
    const std::size_t android = android_->events().stopStreamsTo(userId, deviceId);
    tokens_->revokeRequestedBy(userId, deviceId);
    for (const auto& [family, stopped] : {std::pair{"xcode", xcode}, std::pair{"android", android}})
        if (stopped > 0)
            logger_->log("info", family, "stopped build logs to a device no longer trusted",
                         {{"deviceId", deviceId}, {"streams", std::to_string(stopped)}});
}

}  // namespace tamzil::host
