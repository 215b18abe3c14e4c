// AppBuildInstallHandlers: each request answered on its service's strand.
#include "Tamzil_Host/AppBuilds/AppBuildInstallHandlers.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Tamzil_Host/AppBuilds/AndroidInstallHandler.hpp"
#include "Tamzil_Host/AppBuilds/AndroidService.hpp"
#include "Tamzil_Host/AppBuilds/OtaHandler.hpp"
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::host {

namespace asio = boost::asio;

AppBuildInstallHandlers::AppBuildInstallHandlers(std::shared_ptr<XcodeService> xcode, std::shared_ptr<AndroidService> android,
                                                 std::function<std::string()> signedInUser, std::string relayDomain)
    : xcode_(std::move(xcode)),
      android_(std::move(android)),
      signedInUser_(std::move(signedInUser)),
      relayDomain_(std::move(relayDomain)) {}

asio::awaitable<std::optional<InstallAnswer>> AppBuildInstallHandlers::handleOta(std::string path, std::string,
                                                                                std::optional<std::string> range) {
    if (!xcode_) co_return std::nullopt;
    OtaHandler::Context context{xcode_, signedInUser_, relayDomain_};
    std::optional<InstallAnswer> answer = co_await bus::runOn(
        xcode_->strand(), OtaHandler::handle(std::move(context), std::move(path), std::move(range)));
    co_return answer;
}

asio::awaitable<std::optional<InstallAnswer>> AppBuildInstallHandlers::handleAndroidInstall(std::string path,
                                                                                           std::string method,
                                                                                           std::optional<std::string> range) {
    if (!android_) co_return std::nullopt;
    AndroidInstallHandler::Context context{android_, signedInUser_};
    std::optional<InstallAnswer> answer = co_await bus::runOn(
        android_->strand(),
        AndroidInstallHandler::handle(std::move(context), std::move(path), std::move(method), std::move(range)));
    co_return answer;
}

}  // namespace tamzil::host
