#pragma once

#include "Platform/Http/HttpsClient.hpp"
#include "Platform/Update/UpdateFeed.hpp"
#include "Tamzil_Host/HostServices/ApplicationInfo.hpp"
#include "Tamzil_Host/HostServices/HostUpdateDelegate.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

// Checks the release feed named in the application's information list and
// fetches newer releases, accepting only archives signed with its Ed25519 key.
// The system's package manager installs them: a downloaded update is verified
// and kept in the caches folder. Without a usable feed and key nothing runs.
class SoftwareUpdateService {
public:
    static constexpr const char* cannotCheck = "This Host build can't check for updates.";

    struct Options {
        std::filesystem::path downloads;  // where verified archives are kept
        // A feed that does not answer ends the check with an error.
        std::chrono::milliseconds probeTimeout{30'000};
        std::chrono::milliseconds downloadTimeout{600'000};
        platform::HttpsClient::Trust trust;
    };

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

    bool isConfigured() const { return feed_ != nullptr; }
    const std::string& currentVersionDisplay() const { return currentVersionDisplay_; }
    bool canCheckForUpdates() const { return isConfigured() && !backgroundCheckRunning_; }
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
    boost::asio::awaitable<void> backgroundCheck();

    boost::asio::any_io_executor executor_;
    RemoteLogger& logger_;
    Options options_;
    std::string currentVersionDisplay_;
    std::string runningVersion_;
    std::unique_ptr<platform::UpdateFeed> feed_;
    HostUpdateDelegate delegate_;
    std::atomic<bool> backgroundCheckRunning_{false};
};

}  // namespace tamzil::host
