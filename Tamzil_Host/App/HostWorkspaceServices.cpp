// HostWorkspaceServices: makes the workspace services and wires them to each other and to the bus session.
#include "Tamzil_Host/App/HostWorkspaceServices.hpp"

#include "Platform/Files/StandardFolders.hpp"
#include "Platform/Http/HttpsClient.hpp"
#include "Platform/Threads/UnfilteredThreads.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentCredentialsService.hpp"
#include "Tamzil_Host/Agents/Credentials/AgentDetection.hpp"
#include "Tamzil_Host/Agents/Family/AgentResetCreditService.hpp"
#include "Tamzil_Host/Agents/Family/AgentsService.hpp"
#include "Tamzil_Host/Agents/Usage/AgentUsageService.hpp"
#include "Tamzil_Host/Ai/AiService.hpp"
#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Tamzil_Host/App/Config.hpp"
#include "Tamzil_Host/App/HostRun.hpp"
#include "Tamzil_Host/App/HostSettings.hpp"
#include "Tamzil_Host/App/LateBusPublishing.hpp"
#include "Tamzil_Host/Simulator/NativeSimulatorWebRTCConnection.hpp"
#include "Tamzil_Host/Simulator/SimulatorDeviceCalls.hpp"
#include "Tamzil_Host/Simulator/SimulatorService.hpp"
#include "Tamzil_Host/AppBuilds/AppBuildFamilies.hpp"
#include "Tamzil_Host/Environments/EnvironmentLifecycle.hpp"
#include "Tamzil_Host/Environments/EnvironmentService.hpp"
#include "Tamzil_Host/Environments/ManagedServiceRecords.hpp"
#include "Tamzil_Host/Environments/ManifestTrust.hpp"
#include "Tamzil_Host/Exec/ExecRunRegistry.hpp"
#include "Tamzil_Host/Exec/ExecService.hpp"
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/Git/GitCredentialCache.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/Git/PushedCodeReporter.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "Tamzil_Host/Identity/AuthService.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Project/ProjectService.hpp"
#include "Tamzil_Host/Project/SearchService.hpp"
#include "Tamzil_Host/Terminals/ShellStartup.hpp"
#include "Tamzil_Host/Terminals/TerminalManager.hpp"
#include "Tamzil_Host/Terminals/TerminalSessionRegistry.hpp"
#include "Tamzil_Host/Transcripts/AgentTranscriptUsageService.hpp"
#include "Tamzil_Host/Transcripts/AgentUsageReportPublisher.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsagePricingStore.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"
#include "Platform/Files/UserDefaults.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

namespace tamzil::app {

namespace asio = boost::asio;

namespace {

host::RemoteLogger& remoteLogger() { return host::RemoteLogger::shared(); }

// How long the exit waits for the simulator's screens to stop, then for its device calls.
constexpr std::chrono::milliseconds simulatorStopLimit{2000};
constexpr std::chrono::milliseconds simulatorDeviceEndLimit{3000};

asio::awaitable<void> simulatorScreensStopped(std::shared_ptr<host::SimulatorService> simulator) {
    simulator->closeAllConnections();
    co_await simulator->stopAllStreams();
    co_await simulator->pointerWorkDone();
}

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Walks, built-in searches and statistics may each compute on a thread for seconds; nothing
// waits on it for a child, a peer or a timer (docs/architecture.md, the pools).
unsigned blockingThreads() { return std::clamp(std::thread::hardware_concurrency(), 4u, 8u); }

// The fs rows' disk work and the git rows' workspace checks: as many threads kept, and as
// many for one disk, as the workspace pool has; a disk that stops answering keeps at most
// that many, and every other disk's steps get threads of their own beside them.
host::DiskWorkRunner::Limits diskWorkLimits() {
    host::DiskWorkRunner::Limits limits;
    limits.keptThreads = blockingThreads();
    limits.threadsPerDisk = blockingThreads();
    return limits;
}

// The paired devices of one user, none while the list cannot be read.
std::vector<std::string> trustedDeviceIdsOf(identity::TrustedDevices& trusted, const std::string& userId) {
    std::vector<std::string> ids;
    try {
        for (const auto& entry : trusted.entriesByPairingTime())
            if (entry.uid == userId) ids.push_back(entry.deviceId);
    } catch (const std::exception& error) {
        remoteLogger().log("warning", "terminal", "paired devices unreadable", {{"error", error.what()}});
    }
    return ids;
}

}  // namespace

void HostWorkspaceServices::endSimulatorDeviceCalls(host::SimulatorDeviceCalls& calls) {
    if (calls.endWithin(simulatorDeviceEndLimit)) return;
    remoteLogger().log("error", "app", "simulator device calls still waiting on the display at the end; ending now");
    // The end of the process leaves nothing it started running.
    HostRun::endChildProcesses();
    HostRun::exitNow(1);
}

HostWorkspaceServices::HostWorkspaceServices(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      blockingPool_(platform::UnfilteredThreads::construct(
          [] { return std::make_unique<boost::asio::thread_pool>(blockingThreads()); })),
      blocking_(*blockingPool_),
      diskWork_(std::make_shared<host::DiskWorkRunner>(diskWorkLimits())),
      publishing_(std::make_shared<LateBusPublishing>()) {
    if (!dependencies_.simulatorDeviceCalls)
        throw std::invalid_argument("the workspace services need the simulator's device calls");
    makeFiles();
    makeGit();
    makeWatchers();
    makeProcesses();
    makeAgentUsage();
    makeUsageReports();
    makeAgentsFamily();
    ai_ = ai::AiService::createForHost(dependencies_.executor, publishing_);
}

HostWorkspaceServices::~HostWorkspaceServices() {
    // The device work calls back into the simulator family: it ends before the family goes.
    endSimulatorDeviceCalls(*dependencies_.simulatorDeviceCalls);
    diskWork_->stop();
    blocking_.stop();
    blocking_.join();
}

void HostWorkspaceServices::makeFiles() {
    mirror_ = std::make_shared<files::FileMirror>(Config::filesDatabase());
    files::FileService::Dependencies files;
    files.mirror = mirror_;
    files.diskWork = diskWork_;
    files.logger = &remoteLogger();
    files.plainLog = platform::JournaldSystemLog().makeHandle(std::string(host::RemoteLogger::fallbackSubsystem), "FileService");
    files.homeDirectory = platform::StandardFolders::home().string();
    files_ = files::FileService::create(std::move(files));
    search_ = project::SearchService::create(blocking_.get_executor(), remoteLogger(), &project::locateRipgrep, diskWork_);
    project_ = project::ProjectService::create(blocking_.get_executor(), remoteLogger(), {},
                                               &project::ProjectStatsScanner::Clock::now, diskWork_);
}

void HostWorkspaceServices::makeGit() {
    const auto auth = dependencies_.auth;
    git::GitCredentialCache::Dependencies cache;
    cache.executor = dependencies_.executor;
    cache.socketDirectory = Config::reposDirectory().parent_path() / ".credentials";
    cache.reposDirectory = Config::reposDirectory();
    cache.bareDirectory = Config::bareDirectory();
    cache.webApiBaseAddress = HostSettings::webApiBaseAddress();
    cache.deviceToken = [auth] { return auth->currentToken(false); };
    cache.clock = [] { return std::chrono::system_clock::now(); };
    cache.logger = &remoteLogger();
    cache.diskWork = diskWork_;
    credentials_ = git::GitCredentialCache::create(std::move(cache));

    git::PushedCodeReporter::Dependencies report;
    report.publishing = publishing_;
    report.activeUserId = dependencies_.activeUserId;
    report.deviceId = Config::deviceId();
    report.machineId = transcripts::AgentUsageReportPublisher::hostFingerprint();
    report.nowMs = wallMs;
    report.logger = &remoteLogger();

    git::GitService::Dependencies service;
    service.folders = {Config::reposDirectory(), Config::bareDirectory(), Config::worktreesDirectory()};
    service.credentials = credentials_;
    service.reporter = std::make_shared<git::PushedCodeReporter>(std::move(report));
    service.accountName = [auth] {
        const auto credentials = auth->credentials();
        return credentials ? credentials->accountName : std::string();
    };
    service.logger = &remoteLogger();
    service.diskWork = diskWork_;
    // The watchers come next; a refresh asked for before then has nobody to tell.
    service.refreshGitDiffPushes = [this](const v1::Workspace& workspace) {
        if (watchers_) watchers_->refreshGitDiffPushes(workspace);
    };
    git_ = git::GitService::create(std::move(service));
}

void HostWorkspaceServices::makeWatchers() {
    watchers::WatcherRegistry::Dependencies watchers;
    watchers.ioExecutor = dependencies_.executor;
    watchers.blockingExecutor = blocking_.get_executor();
    watchers.mirror = mirror_;
    watchers.diskWork = diskWork_;
    watchers.publishing = publishing_;
    watchers.git = git_;
    watchers.userDefaultsFile = platform::UserDefaults::standard().file();
    watchers.hostDeviceId = Config::deviceId();
    watchers.logger = &remoteLogger();
    watchers.plainLog = platform::JournaldSystemLog().makeHandle(std::string(host::RemoteLogger::fallbackSubsystem), "watcher");
    watchers.deviceTrusted = [trusted = dependencies_.trusted](const std::string& userId, const std::string& deviceId) {
        return trusted && trusted->isTrusted(deviceId, userId);
    };
    watchers.deviceUnpaired = [trusted = dependencies_.trusted](const std::string& userId, const std::string& deviceId) {
        return !trusted || trusted->isUnpaired(deviceId, userId);
    };
    watchers_ = watchers::WatcherRegistry::create(std::move(watchers));
}

void HostWorkspaceServices::endFeedsOfDevice(const std::string& deviceId, const std::string& userId) const {
    watchers_->endLeasesOfDeviceSoon(deviceId, userId);
    terminalSessions_->unbindOwnerRoom(userId + "." + deviceId);
    asio::co_spawn(simulator_->strand(), simulator_->closeConnectionsOf({userId, deviceId}), asio::detached);
    appBuilds_->endFeedsOf(userId, deviceId);
    asio::co_spawn(dependencies_.executor, ai_->cancelGenerationsTo(userId, deviceId), asio::detached);
}

void HostWorkspaceServices::makeProcesses() {
    auto* trusted = dependencies_.trusted;
    host::TerminalListAudience audience;
    audience.watchingDeviceIds = [watchers = watchers_](const v1::Workspace& workspace) {
        return watchers->watchingDeviceIds(workspace);
    };
    audience.signedInUserId = dependencies_.activeUserId;
    audience.trustedDeviceIds = [trusted](const std::string& userId) { return trustedDeviceIdsOf(*trusted, userId); };
    audience.deviceTrusted = [trusted](const std::string& userId, const std::string& deviceId) {
        return trusted && trusted->isTrusted(deviceId, userId);
    };
    audience.hostDeviceId = Config::deviceId();

    auto records = std::make_shared<host::ManagedServiceRecords>();
    terminalSessions_ = host::TerminalSessionRegistry::make({dependencies_.executor, publishing_,
                                                             host::SleepAssertion::shared(), remoteLogger(), std::move(audience),
                                                             host::ShellStartupFiles(),
                                                             host::EnvironmentService::terminalHooks(records), diskWork_});
    terminals_ = std::make_shared<host::TerminalManager>(terminalSessions_, remoteLogger(), diskWork_);
    exec_ = std::make_shared<host::ExecService>(host::ExecRunRegistry::make(dependencies_.executor), nullptr, diskWork_);
    host::SimulatorService::Dependencies simulator;
    simulator.executor = dependencies_.executor;
    simulator.publishing = publishing_.get();
    simulator.platform = host::SimulatorScreenPlatform::linuxDesktop(dependencies_.simulatorDeviceCalls->executor());
    platform::SimulatorVideoPipeline::Ice ice;
    ice.stunServer = host::NativeSimulatorWebRTCConnection::configuredStunServer();
    simulator.webRtc = std::move(ice);
    simulator_ = host::SimulatorService::make(std::move(simulator));
    appBuilds_ = std::make_shared<host::AppBuildFamilies>(
        dependencies_.executor, publishing_.get(), remoteLogger(), Config::supportDirectory(), Config::deviceId(),
        [auth = dependencies_.auth] {
            const auto credentials = auth ? auth->credentials() : std::nullopt;
            return credentials ? credentials->uid : std::string();
        },
        diskWork_);

    const auto auth = dependencies_.auth;
    host::ManifestTrust::Settings trust;
    trust.connectedLogins = host::ManifestTrust::webApiAccounts(
        std::make_shared<platform::HttpsClient>(dependencies_.executor), HostSettings::webApiBaseAddress(),
        [auth] { return auth->currentToken(false); }, remoteLogger());
    auto lifecycle = host::EnvironmentLifecycle::make(
        {dependencies_.executor, publishing_, remoteLogger(), Config::deviceId(), {}, blocking_.get_executor()});
    environments_ = host::EnvironmentService::make({dependencies_.executor, terminals_, std::move(records),
                                                    std::make_shared<host::ManifestTrust>(std::move(trust), remoteLogger()),
                                                    std::move(lifecycle), remoteLogger(), {}, diskWork_});
}

void HostWorkspaceServices::makeAgentUsage() {
    const auto home = platform::StandardFolders::home();
    agentDetection_ = std::make_shared<agents::AgentDetection>(agents::AgentDetection::Dependencies{blocking_.get_executor(), home});
    agentCredentials_ = std::make_shared<agents::AgentCredentialsService>(
        agents::AgentCredentialsService::Dependencies{blocking_.get_executor(), home, &remoteLogger()}, agentDetection_);

    agents::AgentUsageService::Dependencies usage;
    usage.blocking = blocking_.get_executor();
    usage.https = std::make_shared<platform::HttpsClient>(dependencies_.executor);
    usage.home = home;
    usage.keychainPassword = [credentials = agentCredentials_](std::string service) {
        return credentials->readKeychainPassword(std::move(service));
    };
    usage.detection = agentDetection_;
    agentUsage_ = agents::AgentUsageService::create(std::move(usage));
}

void HostWorkspaceServices::makeUsageReports() {
    transcriptUsage_ = transcripts::AgentTranscriptUsageService::create(
        dependencies_.executor, remoteLogger(), transcripts::TranscriptUsagePricingStore::create(dependencies_.executor, remoteLogger()));
    transcripts::AgentUsageReportPublisher::Dependencies reports;
    reports.transcriptReport = [usage = transcriptUsage_](v1::agent::TranscriptUsageRequest request) {
        return usage->report(std::move(request));
    };
    reports.rateLimits = [usage = agentUsage_](v1::agent::UsageRequest request) { return usage->usage(std::move(request)); };
    reports.publishUsageReport = [publishing = publishing_](std::string userId, std::string deviceId, std::string bytes) {
        return publishing->publishUsageReport(std::move(userId), std::move(deviceId), std::move(bytes));
    };
    usageReports_ = transcripts::AgentUsageReportPublisher::create(dependencies_.executor, remoteLogger(), std::move(reports));
}

void HostWorkspaceServices::makeAgentsFamily() {
    auto resets = std::make_shared<agents::AgentResetCreditService>(
        agents::AgentResetCreditService::Dependencies{blocking_.get_executor(), agentCredentials_});
    agents_ = std::make_shared<agents::AgentsService>(
        agents::AgentsService::Services{agentDetection_, agentCredentials_, agentUsage_, transcriptUsage_, std::move(resets)});
}

void HostWorkspaceServices::addFamilies(host::HostFamilyServices& services) const {
    services.files = files_.get();
    services.watchers = watchers_.get();
    services.search = search_.get();
    services.git = git_.get();
    services.project = project_.get();
    services.terminals = terminals_.get();
    services.environments = environments_.get();
    services.exec = exec_.get();
    services.simulator = simulator_.get();
    services.xcode = appBuilds_->xcode();
    services.android = appBuilds_->android();
    services.agents = agents_.get();
    services.ai = ai_.get();
}

void HostWorkspaceServices::addBusDependencies(host::HostBus::Dependencies& dependencies) const {
    dependencies.hostFingerprint = [] { return transcripts::AgentUsageReportPublisher::hostFingerprint(); };
    const std::string hostDeviceId = Config::deviceId();
    dependencies.hooks.noteUsageActivity = [reports = usageReports_, hostDeviceId](const std::string& userId,
                                                                                 const std::optional<std::string>& agent) {
        reports->noteActivity(userId, hostDeviceId, agent);
    };
    dependencies.hooks.stopUsageReporter = [reports = usageReports_] { reports->stop(); };
    dependencies.hooks.restoreClientLeases = [watchers = watchers_](const std::string& userId) {
        watchers->restoreClientLeasesSoon(userId);
    };
    dependencies.hooks.closeOtherUsersTerminals = [sessions = terminalSessions_](const std::string& userId) {
        return sessions->closeOtherUsersSessions(userId);
    };
}

void HostWorkspaceServices::attachBus(const std::shared_ptr<host::HostBus>& bus) { publishing_->setTarget(bus); }

// The reap waits on each process's look-up (within its bound) and on the marks' files, on the
// blocking pool. The start waits for it, so that it comes before the bus, but at most
// `reapWaitBound`: past that the start goes on, says so, and the reap finishes behind it.
void HostWorkspaceServices::reapOrphanedServices() {
    auto reaped = std::make_shared<std::promise<void>>();
    auto done = reaped->get_future();
    asio::post(blocking_, [reaped] {
        try {
            host::EnvironmentService::bootReconcile({}, remoteLogger());
        } catch (const std::exception& error) {
            remoteLogger().log("error", "environment", "boot reconcile failed", {{"error", error.what()}});
        }
        reaped->set_value();
    });
    if (done.wait_for(reapWaitBound) != std::future_status::ready)
        remoteLogger().log("warning", "environment", "boot reconcile still running — the start goes on without it",
                           {{"boundMs", reapWaitBound.count()}});
}

void HostWorkspaceServices::startCredentialRefresh() const {
    asio::co_spawn(dependencies_.executor, credentials_->refreshLoop(), asio::detached);
}

void HostWorkspaceServices::closeFileMirror() const { mirror_->close(); }

void HostWorkspaceServices::addAgentRunServices(agents::AgentRunServices& services) {
    services.diskWork = diskWork_;
    services.acquireWatchLease = [watchers = watchers_](v1::Workspace workspace, std::string directory) {
        return watchers->acquireAgentStartupLease(std::move(workspace), std::move(directory));
    };
    // Releasing may tear a root's stream down (its watches and mirror writes): never on the caller's thread.
    services.releaseWatchLease = [watchers = watchers_, pool = blocking_.get_executor()](const std::string& token) {
        asio::post(pool, [watchers, token] { watchers->releaseLease(token); });
    };
}

void HostWorkspaceServices::stopFileWatchers() const {
    watchers_->stopAll();
    watchers_->storeLeasesBeforeExit();
}

void HostWorkspaceServices::closeTerminals() const { terminalSessions_->closeAll(); }

void HostWorkspaceServices::endExecRuns() const { exec_->registry().endAll(); }

void HostWorkspaceServices::stopSimulatorScreens() const {
    // Waited for, within a bound, so stop lines, touch releases and peer closes happen before the process ends.
    auto stopped = asio::co_spawn(simulator_->strand(), simulatorScreensStopped(simulator_), asio::use_future);
    if (stopped.wait_for(simulatorStopLimit) != std::future_status::ready)
        remoteLogger().log("error", "app", "simulator screens still stopping at exit");
    // Nothing queued on the device threads runs from here on; a capture start or a touch still
    // waiting on a slow display is waited for within a bound (its call's limit and a margin),
    // so none resumes into a later quit step, and a display that hangs Xlib holds no quit.
    if (!dependencies_.simulatorDeviceCalls->endWithin(simulatorDeviceEndLimit))
        remoteLogger().log("error", "app", "simulator device calls still waiting on the display at exit");
}

}  // namespace tamzil::app
