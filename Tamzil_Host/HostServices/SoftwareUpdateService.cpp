#include "Tamzil_Host/HostServices/SoftwareUpdateService.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace tamzil::host {

namespace asio = boost::asio;

SoftwareUpdateService::SoftwareUpdateService(const ApplicationInfo& info, asio::any_io_executor executor, RemoteLogger& logger,
                                             Options options)
    : executor_(std::move(executor)), logger_(logger), options_(std::move(options)),
      currentVersionDisplay_(displayVersion(info)) {
    runningVersion_ = info.text(ApplicationInfo::buildVersionKey)
                          .value_or(info.text(ApplicationInfo::shortVersionKey).value_or("0"));
    if (configured(info))
        feed_ = std::make_unique<platform::UpdateFeed>(executor_, *info.text(ApplicationInfo::feedUrlKey),
                                                       *info.text(ApplicationInfo::publicEdKeyKey), options_.trust);
}

std::string SoftwareUpdateService::displayVersion(const ApplicationInfo& info) {
    const std::string shortVersion = info.text(ApplicationInfo::shortVersionKey).value_or("Unknown");
    const auto build = info.text(ApplicationInfo::buildVersionKey);
    if (build && *build != shortVersion) return shortVersion + " (" + *build + ")";
    return shortVersion;
}

bool SoftwareUpdateService::configured(const ApplicationInfo& info) {
    const auto usable = [&](const char* key) {
        const auto text = info.text(key);
        return text && text->find("$(") == std::string::npos;
    };
    return usable(ApplicationInfo::feedUrlKey) && usable(ApplicationInfo::publicEdKeyKey);
}

asio::awaitable<std::optional<SoftwareUpdateService::PendingUpdate>> SoftwareUpdateService::pendingUpdate() {
    if (!feed_) co_return std::nullopt;
    const auto release = co_await feed_->newestAbove(runningVersion_, options_.probeTimeout);
    if (!release) co_return std::nullopt;
    co_return PendingUpdate{release->displayVersion, release->version};
}

void SoftwareUpdateService::installNow() {
    if (!feed_) return;
    delegate_.markInstallImmediately();
    checkForUpdates();
}

void SoftwareUpdateService::checkForUpdates() {
    if (!feed_ || backgroundCheckRunning_.exchange(true)) return;
    asio::co_spawn(executor_, backgroundCheck(), asio::detached);
}

asio::awaitable<void> SoftwareUpdateService::backgroundCheck() {
    try {
        const auto release = co_await feed_->newestAbove(runningVersion_, options_.probeTimeout);
        if (!release) {
            logger_.log("info", "update", "no update found", {{"version", runningVersion_}});
        } else {
            const auto archive = co_await feed_->downloadVerified(*release, options_.downloads, options_.downloadTimeout);
            // Installing is the package manager's job here: "installing now" means
            // telling that the verified archive is ready.
            const auto ready = [&] {
                logger_.log("info", "update", "update downloaded and verified",
                            {{"version", release->displayVersion}, {"path", archive.string()}});
            };
            if (!delegate_.willInstallUpdateOnQuit(*release, ready)) ready();
        }
    } catch (const std::exception& error) {
        logger_.log("error", "update", "update check failed", {{"error", error.what()}});
    }
    backgroundCheckRunning_ = false;
}

asio::awaitable<SoftwareUpdateService::CheckResult> SoftwareUpdateService::check() {
    CheckResult result;
    if (!isConfigured()) co_return result;
    result.configured = true;
    try {
        if (const auto pending = co_await pendingUpdate()) {
            result.available = true;
            result.version = pending->displayVersion;
            result.build = pending->version;
        }
    } catch (const std::exception& error) {
        result.error = error.what();
    }
    co_return result;
}

SoftwareUpdateService::InstallResult SoftwareUpdateService::install() {
    if (!isConfigured()) return {false, cannotCheck};
    asio::post(executor_, [this] { installNow(); });
    return {true, {}};
}

}  // namespace tamzil::host
