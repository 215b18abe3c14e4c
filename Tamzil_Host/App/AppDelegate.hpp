// The host's launch order, its wake and push-notification reactions, and its quit order.
#pragma once

#include "Tamzil_Host/App/QuitWatchdog.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::host {
class HostBus;
}
namespace tamzil::platform {
class HostHomeClaim;
}

namespace tamzil::app {

class HostApplication;

// Every operation runs on the host's main executor, except
// applicationWillTerminate, which runs on the thread that ends the process.
class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    enum class TerminateReply { now, later };

    static constexpr std::chrono::milliseconds teardownWatchdog{4000};
    // From the exit clean-up's start to the process's end at the latest: its steps are each
    // bounded (the simulator's 5 s, the agents' kill grace), but one may yet wait on a thread
    // stuck in a disk; the children are ended first, so only the disk's own work is left behind.
    static constexpr std::chrono::milliseconds exitLimit{10'000};
    // In the test copies of the programs only, replaces teardownWatchdog when set to whole milliseconds
    // from 1 to 600000: a run that must show its quit needs no watchdog gives it a limit that
    // quit never reaches. The program as it ships reads no such setting.
    static constexpr const char* teardownWatchdogVariable = "TAMZIL_TEARDOWN_WATCHDOG_MS";
    static std::chrono::milliseconds teardownWatchdogLimit();
    static constexpr const char* category = "app";

    // terminate: tells the application to go on with the termination (the
    // answer to a deferred quit); it may be called from any thread.
    static std::shared_ptr<AppDelegate> create(HostApplication& application, std::function<void()> terminate);

    // The launch sequence. The first line reads the host device id and may end the process.
    void applicationDidFinishLaunching();

    void didRegisterForRemoteNotifications(const std::vector<std::uint8_t>& deviceToken);
    void didFailToRegisterForRemoteNotifications(const std::string& error);
    void didReceiveRemoteNotification(const nlohmann::json& userInfo);

    // A quit request: the first one is deferred while the bus session goes down.
    TerminateReply applicationShouldTerminate();
    // The exit clean-up, right before the process ends.
    void applicationWillTerminate();

    // SIGTERM, SIGINT and the menu's quit item: a quit request answered at once
    // or later through terminate.
    void requestQuit();
    // SIGTERM or SIGINT, from any thread: the first arms the watchdog and posts requestQuit to
    // the main executor, which may itself be waiting; a later one quits at once.
    void quitSignalled();

    // The system-wake observer's handler (any thread).
    void systemDidWake();

    bool isTerminating() const { return isTerminating_; }
    bool hasRepliedToTerminate() const { return hasRepliedToTerminate_; }

private:
    AppDelegate(HostApplication& application, std::function<void()> terminate)
        : application_(application), terminate_(std::move(terminate)) {}

    void kickAndRestartPreview(const std::string& reason);
    // On the watchdog's thread: the teardown took too long; the quit goes on without it.
    void teardownTimedOut();
    // On the watchdog's thread: the exit clean-up took too long; the children end and so does the process.
    void exitAtLimit();
    static boost::asio::awaitable<void> orderlyStop(std::weak_ptr<AppDelegate> weak, std::shared_ptr<host::HostBus> bus);
    // Tries for the home's lock now and then until it is taken or the host quits.
    static boost::asio::awaitable<void> retakeHomeLock(std::weak_ptr<AppDelegate> weak, platform::HostHomeClaim& claim);
    static boost::asio::awaitable<void> kick(std::shared_ptr<host::HostBus> bus, std::string reason);

    HostApplication& application_;
    std::function<void()> terminate_;
    bool isTerminating_ = false;
    // Set once by whichever answers the quit first: the teardown's end on the main executor or the watchdog.
    std::atomic<bool> hasRepliedToTerminate_ = false;
    std::atomic<int> quitSignals_ = 0;
    // Last, so that it stops before anything its steps reach goes.
    QuitWatchdog watchdog_;
};

}  // namespace tamzil::app
