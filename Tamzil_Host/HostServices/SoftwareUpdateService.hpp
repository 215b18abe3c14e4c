#pragma once

#include "Platform/Http/HttpsClient.hpp"
#include "Platform/Update/UpdateFeed.hpp"
#include "Tamzil_Host/HostServices/ApplicationInfo.hpp"
#include "Tamzil_Host/HostServices/HostUpdateDelegate.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::host {

// Checks the release feed named in the application's information list and
// fetches newer releases, accepting only archives signed with its Ed25519 key.
// The system's package manager installs them: a downloaded update is verified
// and kept in the caches folder. Once configured it checks on a schedule of its
// own; without a usable feed and key nothing runs. It lives for the whole run:
// destroying it waits for a check under way, so never do so on its executor.
class SoftwareUpdateService {
public:
    static constexpr const char* cannotCheck = "This Host build can't check for updates.";

    struct Options {
        std::filesystem::path downloads;  // where verified archives are kept
        // A feed that does not answer ends the check with an error.
        std::chrono::milliseconds probeTimeout{30'000};
        std::chrono::milliseconds downloadTimeout{600'000};
        platform::HttpsClient::Trust trust;
        // Scheduled background checks: the first a while after launch, so that
        // start-up is left alone, then one a day.
        std::chrono::milliseconds firstScheduledCheck{60'000};
        std::chrono::milliseconds scheduledCheckInterval{86'400'000};
    };

    // Told the value of canCheckForUpdates at once and at every change, on
    // whichever thread made the change.
    using CanCheckObserver = std::function<void(bool)>;

    struct PendingUpdate {
        std::string displayVersion;
        std::string version;
    };

    // The answers of the host_update family's two methods.
    struct CheckResult {
        bool configured = false;
        bool available = false;
        std::string version;
        std::string build;
        std::string error;
    };
    struct InstallResult {
        bool started = false;
        std::string error;
    };

    SoftwareUpdateService(const ApplicationInfo& info, boost::asio::any_io_executor executor, RemoteLogger& logger,
                          Options options);
    ~SoftwareUpdateService();

    bool isConfigured() const { return feed_ != nullptr; }
    const std::string& currentVersionDisplay() const { return currentVersionDisplay_; }
    // False while a check runs (the menu's button waits) and without a feed.
    bool canCheckForUpdates() const { return isConfigured() && !backgroundCheckRunning_; }
    // The menu's binding; the number ends it through stopObserving.
    std::size_t observeCanCheckForUpdates(CanCheckObserver observer);
    void stopObserving(std::size_t observation);
    const HostUpdateDelegate& delegate() const { return delegate_; }

    // Each query makes its own probe, so a second one never strands the first.
    // Throws platform::UpdateError on a failed or unanswered probe.
    boost::asio::awaitable<std::optional<PendingUpdate>> pendingUpdate();
    // Marks updates for immediate installation and starts a background check.
    void installNow();
    // The menu's check: a background check, there being no updater windows.
    void checkForUpdates();

    boost::asio::awaitable<CheckResult> check();
    InstallResult install();

    static std::string displayVersion(const ApplicationInfo& info);
    // Both the feed address and the key are present and hold no unexpanded "$(".
    static bool configured(const ApplicationInfo& info);

private:
    // What the scheduled checks and a running check share with the service,
    // which may be gone before they end.
    struct Schedule {
        explicit Schedule(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
        std::mutex mutex;
        std::condition_variable ended;
        SoftwareUpdateService* owner = nullptr;
        bool checkInFlight = false;
        boost::asio::steady_timer timer;
    };

    static boost::asio::awaitable<void> runSchedule(std::shared_ptr<Schedule> schedule, std::chrono::milliseconds first,
                                                    std::chrono::milliseconds interval);
    // Starts a background check unless one runs; the schedule's lock is held.
    void startCheckLocked();
    boost::asio::awaitable<void> backgroundCheck();
    void checkEnded();
    void notifyCanCheck();

    boost::asio::any_io_executor executor_;
    RemoteLogger& logger_;
    Options options_;
    std::string currentVersionDisplay_;
    std::string runningVersion_;
    std::unique_ptr<platform::UpdateFeed> feed_;
    HostUpdateDelegate delegate_;
    std::atomic<bool> backgroundCheckRunning_{false};
    std::shared_ptr<Schedule> schedule_;
    std::mutex observersMutex_;
    std::map<std::size_t, CanCheckObserver> observers_;
    std::size_t nextObservation_ = 1;
};

}  // namespace tamzil::host
