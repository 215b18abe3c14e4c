#include "Tamzil_Host/HostServices/SoftwareUpdateService.hpp"

#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace tamzil::host {

namespace asio = boost::asio;

SoftwareUpdateService::SoftwareUpdateService(const ApplicationInfo& info, asio::any_io_executor executor, RemoteLogger& logger,
                                             Options options)
    : executor_(std::move(executor)), logger_(logger), options_(std::move(options)),
      currentVersionDisplay_(displayVersion(info)) {
    runningVersion_ = info.text(ApplicationInfo::buildVersionKey)
                          .value_or(info.text(ApplicationInfo::shortVersionKey).value_or("0"));
    if (!configured(info)) return;
    feed_ = std::make_unique<platform::UpdateFeed>(executor_, ProcessRunner::blockingPool().get_executor(),
                                                   *info.text(ApplicationInfo::feedUrlKey),
                                                   *info.text(ApplicationInfo::publicEdKeyKey), options_.trust);
    schedule_ = std::make_shared<Schedule>(executor_);
    schedule_->owner = this;
    asio::co_spawn(executor_, runSchedule(schedule_, options_.firstScheduledCheck, options_.scheduledCheckInterval),
                   asio::detached);
}

SoftwareUpdateService::~SoftwareUpdateService() {
    if (!schedule_) return;
    std::unique_lock lock(schedule_->mutex);
    schedule_->owner = nullptr;
    asio::post(executor_, [schedule = schedule_] { schedule->timer.cancel(); });
    schedule_->ended.wait(lock, [this] { return !schedule_->checkInFlight; });
}

asio::awaitable<void> SoftwareUpdateService::runSchedule(std::shared_ptr<Schedule> schedule, std::chrono::milliseconds first,
                                                         std::chrono::milliseconds interval) {
    auto delay = first;
    while (true) {
        schedule->timer.expires_after(delay);
        boost::system::error_code error;
        co_await schedule->timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
        {
            std::lock_guard lock(schedule->mutex);
            if (!schedule->owner) co_return;
            schedule->owner->startCheckLocked();
        }
        delay = interval;
    }
}

std::size_t SoftwareUpdateService::observeCanCheckForUpdates(CanCheckObserver observer) {
    std::size_t observation = 0;
    {
        std::lock_guard lock(observersMutex_);
        observation = nextObservation_++;
        observers_[observation] = observer;
    }
    observer(canCheckForUpdates());
    return observation;
}

void SoftwareUpdateService::stopObserving(std::size_t observation) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(observation);
}

void SoftwareUpdateService::notifyCanCheck() {
    std::vector<CanCheckObserver> observers;
    {
        std::lock_guard lock(observersMutex_);
        for (const auto& [observation, observer] : observers_) observers.push_back(observer);
    }
    const bool value = canCheckForUpdates();
    for (const auto& observer : observers) observer(value);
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
    if (!feed_) return;
    std::lock_guard lock(schedule_->mutex);
    startCheckLocked();
}

void SoftwareUpdateService::startCheckLocked() {
    if (backgroundCheckRunning_.exchange(true)) return;
    schedule_->checkInFlight = true;
    asio::co_spawn(executor_, backgroundCheck(), asio::detached);
}

// The check's last touch of the service: a destructor waiting for it may go on.
void SoftwareUpdateService::checkEnded() {
    backgroundCheckRunning_ = false;
    notifyCanCheck();
    const auto schedule = schedule_;
    std::lock_guard lock(schedule->mutex);
    schedule->checkInFlight = false;
    schedule->ended.notify_all();
}

asio::awaitable<void> SoftwareUpdateService::backgroundCheck() {
    notifyCanCheck();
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
    checkEnded();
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
