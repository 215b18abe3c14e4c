// AppDelegate: launch steps in their fixed order, wake kicks, and the deferred quit with its watchdog.
#include "Tamzil_Host/App/AppDelegate.hpp"

#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/EnvironmentSetting.hpp"
#include "Platform/Files/StandardFolders.hpp"
#include "Platform/Files/UserDefaults.hpp"
#include "Platform/Instances/HostHomeClaim.hpp"
#include "Platform/Instances/RunningInstances.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Platform/Push/RemoteNotificationSource.hpp"
#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/App/Config.hpp"
#include "Tamzil_Host/App/HostApplication.hpp"
#include "Tamzil_Host/App/HostRun.hpp"
#include "Tamzil_Host/App/HostSettings.hpp"
#include "Tamzil_Host/App/HostWorkspaceServices.hpp"
#include "Tamzil_Host/HostBus/HostBus.hpp"
#include "Tamzil_Host/HostServices/InstanceTakeover.hpp"
#include "Tamzil_Host/HostServices/LaunchAtLoginService.hpp"
#include "Tamzil_Host/HostServices/LidStayAwakeManager.hpp"
#include "Tamzil_Host/HostServices/PushTokenService.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SystemWakeObserver.hpp"
#include "Tamzil_Host/Identity/AuthService.hpp"
#include "Tamzil_Host/Identity/ScheduleAuthorizations.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "Tamzil_Host/Preview/PreviewService.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <csignal>
#include <optional>
#include <system_error>

namespace tamzil::app {

namespace asio = boost::asio;

std::shared_ptr<AppDelegate> AppDelegate::create(HostApplication& application, std::function<void()> terminate) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(application, std::move(terminate)));
}

namespace {

// Ends the other hosts of this home, then holds the home's claim for the rest of the process;
// the claim when this host serves under the home's mark alone, which must go on trying for the lock.
platform::HostHomeClaim* takeOverHome(host::RemoteLogger& logger) {
    static std::optional<platform::HostHomeClaim> claim;
    try {
        claim.emplace(Config::supportDirectory() / platform::HostHomeClaim::fileName);
    } catch (const std::system_error& error) {
        logger.log("error", AppDelegate::category, "cannot open the home's host lock — not taking over",
                   {{"error", error.what()}});
        return nullptr;
    }
    platform::ProcRunningInstances instances(claim->file(), {HostRun::programName, HostRun::windowedProgramName},
                                             claim->markFile());
    host::InstanceTakeover::run(instances, *claim, logger, Config::deviceId());
    return claim->holdsMark() && !claim->held() ? &*claim : nullptr;
}

// What writes of the state files killed midway (a quit while their disk hung) left beside them.
// Once the home is this host's and before any of its writes: no write of them is under way.
void removeLeftStateTemporaries() {
    const auto& support = Config::supportDirectory();
    for (const auto& file : {support / identity::TrustedDevices::fileName, Config::credentialsFile(),
                             support / identity::ScheduleAuthorizations::fileName, platform::UserDefaults::standard().file(),
                             platform::HostKeychain::fileStoreLocation(platform::StandardFolders::applicationSupport())})
        platform::AtomicFile::removeLeftTemporaries(file);
}

}  // namespace

void AppDelegate::applicationDidFinishLaunching() {
    auto& logger = application_.logger();
    host::LogMetadata launched = host::LogMetadata::object();
    launched["device"] = Config::deviceId();
    launched["hostname"] = Config::hostName();
    launched["dev"] = false;
    logger.log("info", category, "Host launched", launched);
    for (const auto& variable : application_.missingSettings()) logger.log("error", category, HostSettings::missingLine(variable));
    application_.makeServices();

    if (auto* claim = takeOverHome(logger))
        asio::co_spawn(application_.mainExecutor(), retakeHomeLock(weak_from_this(), *claim), asio::detached);
    removeLeftStateTemporaries();

    application_.workspace().reapOrphanedServices();

    application_.previewService().start();

    // Its entry's write and fsync run on the disk-work runner: a slow disk holds no loop.
    asio::co_spawn(application_.mainExecutor(), host::LaunchAtLoginService::shared().registerAtLogin(application_.workspace().diskWork()),
                   asio::detached);
    host::LidStayAwakeManager::shared().start();
    // The sign-in is restored once the keychain answers, or its limit has passed: the launch goes on meanwhile.
    asio::co_spawn(application_.mainExecutor(), application_.auth().bootstrap(), asio::detached);
    application_.workspace().startCredentialRefresh();

    platform::NoRemoteNotificationSource notifications;
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    const auto main = application_.mainExecutor();
    notifications.registerForRemoteNotifications(
        [weak, main](std::vector<std::uint8_t> token) {
            asio::post(main, [weak, token = std::move(token)] {
                if (const auto self = weak.lock()) self->didRegisterForRemoteNotifications(token);
            });
        },
        [weak, main](std::string error) {
            asio::post(main, [weak, error = std::move(error)] {
                if (const auto self = weak.lock()) self->didFailToRegisterForRemoteNotifications(error);
            });
        });

    application_.makeAgentBridge();
    application_.hostBus().startSupervisor();
    application_.wakeObserver().start([weak] {
        if (const auto self = weak.lock()) self->systemDidWake();
    });
}

void AppDelegate::didRegisterForRemoteNotifications(const std::vector<std::uint8_t>& deviceToken) {
    asio::post(application_.mainExecutor(), [text = host::PushTokenService::tokenText(deviceToken)] {
        host::PushTokenService::shared().setToken(text);
    });
}

void AppDelegate::didFailToRegisterForRemoteNotifications(const std::string& error) {
    platform::JournaldSystemLog journal;
    journal.makeHandle(std::string(host::RemoteLogger::fallbackSubsystem), "default")
        ->write(platform::SystemLogType::info, "[AppDelegate] APNs register failed: " + error);
}

void AppDelegate::didReceiveRemoteNotification(const nlohmann::json& userInfo) {
    if (!userInfo.is_object() || userInfo.empty()) return;
    const auto wake = userInfo.find("wake");
    if (wake == userInfo.end() || !wake->is_object()) return;
    kickAndRestartPreview("apns-wake");
}

void AppDelegate::systemDidWake() { kickAndRestartPreview("system-wake"); }

void AppDelegate::kickAndRestartPreview(const std::string& reason) {
    const auto bus = application_.hostBus().shared_from_this();
    if (bus->connection()) asio::co_spawn(application_.mainExecutor(), kick(bus, reason), asio::detached);
    application_.previewService().start();
}

asio::awaitable<void> AppDelegate::retakeHomeLock(std::weak_ptr<AppDelegate> weak, platform::HostHomeClaim& claim) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(host::InstanceTakeover::lockRetryInterval);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        const auto self = weak.lock();
        if (!self || self->isTerminating_) co_return;
        if (host::InstanceTakeover::retakeLock(claim, self->application_.logger())) co_return;
    }
}

asio::awaitable<void> AppDelegate::kick(std::shared_ptr<host::HostBus> bus, std::string reason) {
    if (auto connection = bus->connection()) co_await bus->kickConnection(std::move(connection), std::move(reason));
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (isTerminating_) return TerminateReply::now;
    isTerminating_ = true;
    HostRun::quitBegins();
    // Kept on a thread of its own: the main executor and the loop's threads may be the ones waiting.
    watchdog_.arm(teardownWatchdogLimit(), [this] { teardownTimedOut(); });
    const auto main = application_.mainExecutor();
    asio::co_spawn(main, orderlyStop(weak_from_this(), application_.hostBus().shared_from_this()), asio::detached);
    return TerminateReply::later;
}

void AppDelegate::requestQuit() {
    if (applicationShouldTerminate() == TerminateReply::now) terminate_();
}

void AppDelegate::quitSignalled() {
    if (quitSignals_.fetch_add(1) == 0) {
        HostRun::quitBegins();
        watchdog_.arm(teardownWatchdogLimit(), [this] { teardownTimedOut(); });
        asio::post(application_.mainExecutor(), [weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->requestQuit();
        });
        return;
    }
    hasRepliedToTerminate_ = true;
    terminate_();
}

std::chrono::milliseconds AppDelegate::teardownWatchdogLimit() {
#ifndef TAMZIL_TEARDOWN_WATCHDOG_SETTING
    return teardownWatchdog;
#else
    const std::string text = platform::environmentSetting(teardownWatchdogVariable, "");
    long long milliseconds = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    if (text.empty() || read.ec != std::errc() || read.ptr != text.data() + text.size() || milliseconds < 1 ||
        milliseconds > 600'000)
        return teardownWatchdog;
    return std::chrono::milliseconds(milliseconds);
#endif
}

void AppDelegate::teardownTimedOut() {
    if (hasRepliedToTerminate_.exchange(true)) return;
    application_.logger().log("error", category, "bus teardown timed out — quitting anyway");
    terminate_();
    // The exit clean-up may itself wait on a thread stuck in a disk: the children end from here,
    // whatever it waits on.
    HostRun::endChildProcesses();
}

asio::awaitable<void> AppDelegate::orderlyStop(std::weak_ptr<AppDelegate> weak, std::shared_ptr<host::HostBus> bus) {
    if (const auto supervisor = bus->detachSupervisor()) supervisor->cancel();
    co_await bus->stop("shutdown");
    const auto self = weak.lock();
    if (!self || self->hasRepliedToTerminate_.exchange(true)) co_return;
    self->terminate_();
}

void AppDelegate::applicationWillTerminate() {
    watchdog_.arm(exitLimit, [this] { exitAtLimit(); });
    // The terminals' shells first, and without the closing of their terminals: a thread of this
    // process stuck in a disk keeps every descriptor open until the kernel lets it go.
    application_.workspace().closeTerminals();
    application_.workspace().endExecRuns();
    // Then the simulator's device work, which calls back into the family and resumes on the loop,
    // so it ends while everything it reaches still stands.
    application_.workspace().stopSimulatorScreens();
    host::LidStayAwakeManager::shared().shutdown();
    const auto bus = application_.hostBus().shared_from_this();
    asio::co_spawn(application_.mainExecutor(), bus->shutdown(), asio::detached);
    for (const auto kind : {v1::agent::AGENT_KIND_CODEX, v1::agent::AGENT_KIND_CLAUDE, v1::agent::AGENT_KIND_COPILOT,
                            v1::agent::AGENT_KIND_CURSOR})
        application_.agentRuns().cancelAll(kind);
    // Whatever else the host started (a build, an environment's service, a simulator's tools)
    // hears it now; the end of the exit kills what is still there.
    HostRun::signalChildProcesses(SIGTERM);
    // Last the steps that touch the disk, which may wait on a stuck write's thread.
    application_.previewService().stop();
    application_.workspace().closeFileMirror();
    application_.workspace().stopFileWatchers();
}

void AppDelegate::exitAtLimit() {
    application_.logger().log("error", category, "exit clean-up still waiting — ending the process");
    application_.agentRuns().endProcessesBeforeExit(std::chrono::milliseconds(0));
    HostRun::killRemainingChildren();
    HostRun::exitNow(0);
}

}  // namespace tamzil::app
