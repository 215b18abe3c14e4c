// The host's launch order, its wake and push-notification reactions, and its quit order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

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

    // The system-wake observer's handler (any thread).
    void systemDidWake();

    bool isTerminating() const { return isTerminating_; }
    bool hasRepliedToTerminate() const { return hasRepliedToTerminate_; }

private:
    AppDelegate(HostApplication& application, std::function<void()> terminate)
        : application_(application), terminate_(std::move(terminate)) {}

    void kickAndRestartPreview(const std::string& reason);
    static boost::asio::awaitable<void> watchdog(std::weak_ptr<AppDelegate> weak);
    static boost::asio::awaitable<void> orderlyStop(std::weak_ptr<AppDelegate> weak, std::shared_ptr<host::HostBus> bus);
    // Tries for the home's lock now and then until it is taken or the host quits.
    static boost::asio::awaitable<void> retakeHomeLock(std::weak_ptr<AppDelegate> weak, platform::HostHomeClaim& claim);
    static boost::asio::awaitable<void> kick(std::shared_ptr<host::HostBus> bus, std::string reason);

    HostApplication& application_;
    std::function<void()> terminate_;
    bool isTerminating_ = false;
    bool hasRepliedToTerminate_ = false;
};

}  // namespace tamzil::app
