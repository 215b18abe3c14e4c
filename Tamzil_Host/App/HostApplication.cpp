// HostApplication: the one place where the host's services are made and wired to each other.
#include "Tamzil_Host/App/HostApplication.hpp"

#include "Platform/Approval/HeadlessApprovalPrompt.hpp"
#include "Platform/Files/StandardFolders.hpp"
#include "Platform/Files/UserDefaults.hpp"
#include "Platform/Http/SystemTrustRoots.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Platform/Memory/FreedMemoryWatch.hpp"
#include "Platform/Memory/MemoryLimit.hpp"
#include "Platform/Network/NetworkPathMonitor.hpp"
#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Tamzil_Host/AgentDrivers/HostAgentDrivers.hpp"
#include "Tamzil_Host/Agents/Turns/LiveTurns.hpp"
#include "Tamzil_Host/Agents/Bridge/NatsAgentBridge.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/Agents/Runs/AgentTurnControl.hpp"
#include "Tamzil_Host/Agents/Turns/AttachmentFetcher.hpp"
#include "Tamzil_Host/Agents/Turns/McpServerConfiguration.hpp"
#include "Tamzil_Host/App/Config.hpp"
#include "Tamzil_Host/App/HostSettings.hpp"
#include "Tamzil_Host/App/HostWorkspaceServices.hpp"
#include "Tamzil_Host/App/NotchActivityStore.hpp"
#include "Tamzil_Host/HostBus/HostBus.hpp"
#include "Tamzil_Host/HostBus/HostServiceFamilies.hpp"
#include "Tamzil_Host/HostBus/Presence/HostPresenceFacts.hpp"
#include "Tamzil_Host/HostServices/LoopStallWatch.hpp"
#include "Platform/SystemFacts/UserAccount.hpp"
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Tamzil_Host/HostServices/PublicIPCache.hpp"
#include "Tamzil_Host/HostServices/PushTokenService.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "Tamzil_Host/HostServices/SoftwareUpdateService.hpp"
#include "Tamzil_Host/HostServices/SystemStatsService.hpp"
#include "Tamzil_Host/HostServices/SystemWakeObserver.hpp"
#include "Tamzil_Host/Identity/AuthService.hpp"
#include "Tamzil_Host/Identity/PairingApprovalCoordinator.hpp"
#include "Tamzil_Host/Identity/PairingEnforcer.hpp"
#include "Tamzil_Host/Identity/PairingService.hpp"
#include "Tamzil_Host/Identity/QRPairingCoordinator.hpp"
#include "Tamzil_Host/Identity/ScheduleAuthorizations.hpp"
#include "Tamzil_Host/Identity/SignedRequestGuard.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "Tamzil_Host/Sandboxes/AppleContainersSandboxService.hpp"
#include "Tamzil_Host/App/LateBusPublishing.hpp"
#include "Tamzil_Host/AppBuilds/AppBuildFamilies.hpp"
#include "Tamzil_Host/AppBuilds/AppBuildInstallHandlers.hpp"
#include "Tamzil_Host/Preview/PreviewRpcService.hpp"
#include "Tamzil_Host/Preview/PreviewService.hpp"
#include "TamzilBus/PushReportOutbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <absl/time/time.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tamzil::app {

namespace asio = boost::asio;

namespace {

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

platform::SystemLogType systemLogType(identity::IdentityLog::Type type) {
    switch (type) {
        case identity::IdentityLog::Type::debug: return platform::SystemLogType::debug;
        case identity::IdentityLog::Type::error: return platform::SystemLogType::error;
        case identity::IdentityLog::Type::info: break;
    }
    return platform::SystemLogType::info;
}

// The identity components' plain lines go to the journal under their own categories.
identity::IdentityLog journalIdentityLog() {
    auto journal = std::make_shared<platform::JournaldSystemLog>();
    const std::string subsystem(host::RemoteLogger::fallbackSubsystem);
    return {[journal, subsystem](std::string_view category, identity::IdentityLog::Type type, std::string_view line) {
                journal->makeHandle(subsystem, std::string(category))->write(systemLogType(type), line);
            },
            [](std::string_view level, std::string_view category, std::string_view message,
               const nlohmann::ordered_json& metadata) {
                host::RemoteLogger::shared().log(level, category, message, metadata);
            }};
}

// The rtnetlink watch behind the bus session's path kicks; none when it cannot be set up.
std::function<void()> startPathMonitor(std::function<void(host::HostNetworkPath)> handler) {
    auto monitor = std::make_shared<platform::NetlinkPathMonitor>();
    try {
        monitor->start([handler = std::move(handler)](const platform::NetworkPath& path) {
            handler({path.satisfied, path.interfaceTypes});
        });
    } catch (const std::exception& error) {
        host::LogMetadata metadata = host::LogMetadata::object();
        metadata["error"] = error.what();
        host::RemoteLogger::shared().log("warning", "network", "network path monitor unavailable", metadata);
        return {};
    }
    return [monitor] { monitor->cancel(); };
}

}  // namespace

HostApplication::HostApplication(unsigned ioThreads)
    : work_(io_.get_executor()),
      main_(io_.get_executor()),
      stallWatch_(std::make_unique<host::LoopStallWatch>()),
      missingSettings_(HostSettings::missing()),
      identityLog_(journalIdentityLog()) {
    // The crypto library reads its configuration files at its first use: here, not on a loop thread.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // So does gRPC's time zone, at the first status text it formats.
    (void)absl::LocalTimeZone();
    // And the system's trust roots, which every TLS context of the host then takes from memory.
    (void)platform::SystemTrustRoots::shared();
    // And the user's own entry, which the user database (NSS) may serve from files or the network.
    platform::UserAccount::prime();
    // And the C library's time zone and message catalogs, which its first localtime and strerror read.
    ::tzset();
    (void)std::strerror(ENOENT);
    for (unsigned i = 0; i < std::max(1u, ioThreads); ++i)
        threads_.emplace_back([this] { stallWatch_->run(io_, "the host's I/O loop"); });
    stallWatch_->start();
    freedMemory_ = platform::FreedMemoryWatch::create(blocking_);
    freedMemory_->start();
}

HostApplication::~HostApplication() { stopThreads(); }

HostApplication::Loops::~Loops() {
    // All are stopped and joined: what their queues still hold is destroyed here, the
    // loop's first, each while the others still stand.
    io.shutdown();
    blocking.shutdown();
    agentDiskWork.shutdown();
    simulatorDevice.dropUnrun();
}

void HostApplication::stopThreads() {
    // First: device work calls back into the simulator family and resumes on the loop.
    HostWorkspaceServices::endSimulatorDeviceCalls(loops_.simulatorDevice);
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    if (freedMemory_) freedMemory_->stop();
    blocking_.stop();
    blocking_.join();
    agentDiskWork_.stop();
    agentDiskWork_.join();
}

host::RemoteLogger& HostApplication::logger() const { return host::RemoteLogger::shared(); }

void HostApplication::makeServices() {
    if (made_) return;
    made_ = true;
    makeIdentity();
    makeBus();
    makeAgentRuns();
    notch_ = std::make_unique<NotchActivityStore>(platform::UserDefaults::standard());
    wakeObserver_ = host::SystemWakeObserver::makeForSystem(logger());
    host::PushTokenService::shared().setHandoff([bus = hostBus_](const std::string& token) { bus->setPushToken(token); });
}

void HostApplication::makeIdentity() {
    const std::string& deviceId = Config::deviceId();
    trusted_ = std::make_unique<identity::TrustedDevices>(Config::supportDirectory() / identity::TrustedDevices::fileName,
                                                          identityLog_);
    // Edits and restored copies of the list made outside the host are taken in as they land.
    asio::co_spawn(io_.get_executor(), trusted_->watchFile(), asio::detached);
    requestGuard_ = std::make_unique<identity::SignedRequestGuard>(identityLog_);
    enforcer_ = std::make_unique<identity::PairingEnforcer>(identity::PairingEnforcer::Dependencies{
        *trusted_, *requestGuard_, agents::LiveTurns::shared(), deviceId, identityLog_,
        [this](v1::agent::AgentTurnEnvelope envelope, std::string userId) {
            return schedules_->verifyRun(std::move(envelope), std::move(userId));
        }});
    schedules_ = std::make_unique<identity::ScheduleAuthorizations>(identity::ScheduleAuthorizations::Dependencies{
        Config::supportDirectory() / identity::ScheduleAuthorizations::fileName, *trusted_, *enforcer_, deviceId, systemNow});

    auto prompt = userInterface_.approvalPrompt;
    if (!prompt)
        prompt = std::make_shared<platform::HeadlessApprovalPrompt>(
            [](const std::string& line) { host::RemoteLogger::shared().log("warning", "pairing-approval", line); });
    approval_ = std::make_unique<identity::PairingApprovalCoordinator>(prompt, identityLog_);
    pairingService_ = std::make_unique<identity::PairingService>(identity::PairingService::Dependencies{
        *trusted_, *approval_,
        [this](std::string userId, std::string device, std::string event, std::string payload) {
            return hostBus_->publishTrustChange(std::move(userId), std::move(device), std::move(event), std::move(payload));
        },
        deviceId, identityLog_, systemNow});

    // Chosen on the Secret Service loop: a session bus that does not answer holds no thread of the launch.
    keychain_ = platform::HostKeychain::make(io_.get_executor(), platform::StandardFolders::applicationSupport(),
                                             [](const std::string& line) { host::RemoteLogger::shared().log("warning", "auth", line); });
    identity::AuthService::SignInEvents events;
    // A new sign-in hands the push token to the bus session again.
    events.started = [this] {
        if (const auto token = host::PushTokenService::shared().cachedToken(); token && hostBus_)
            hostBus_->setPushToken(*token);
        if (previewService_) previewService_->start();
    };
    events.stopped = [this] {
        if (previewService_) previewService_->stop();
    };
    // The bus supervisor looks again at once: the start connects as soon as the sign-in is restored.
    events.changed = [this] {
        signInChanged_.notify();
        if (hostBus_) hostBus_->superviseSoon();
    };
    auth_ = identity::AuthService::create({main_, HostSettings::webApiBaseAddress(), {}, keychain_,
                                           identity::DeviceToken(HostSettings::deviceTokenVerificationKeyPem(), identityLog_),
                                           deviceId, Config::credentialsFile(), identityLog_, systemNow, std::move(events)});
    sharedPairing_ = makePairingCoordinator([this] { sharedPairingChanged_.notify(); });
}

std::shared_ptr<identity::QRPairingCoordinator> HostApplication::makePairingCoordinator(std::function<void()> changed) {
    auto copy = userInterface_.copyToPasteboard;
    if (!copy) copy = [](const std::string&) {};
    return identity::QRPairingCoordinator::create({main_, HostSettings::webApiBaseAddress(), {}, auth_, *trusted_,
                                                   Config::deviceId(), Config::hostName(), identityLog_, systemNow,
                                                   std::move(copy), std::move(changed), {}});
}

void HostApplication::makeAgentRuns() {
    attachments_ = std::make_unique<agents::AttachmentFetcher>(platform::HttpsClient(io_.get_executor()), logger());
    agents::AgentRunServices services;
    services.mainExecutor = main_;
    services.processExecutor = io_.get_executor();
    services.fetchAttachments = [fetcher = attachments_.get()](nlohmann::json descriptions, std::string turnId) {
        return fetcher->fetchAll(std::move(descriptions), std::move(turnId));
    };
    workspace_->addAgentRunServices(services);
    services.noteAgentActivity = [bus = hostBus_](agents::AgentKind kind) { bus->noteAgentActivity(static_cast<int>(kind)); };
    agentRuns_ = agents::AgentRunEngine::make(std::move(services));
}

void HostApplication::makeAgentBridge() {
    if (agentBridge_) return;
    drivers::HostAgentDriverDependencies driverParts;
    driverParts.blocking = blocking_.get_executor();
    driverParts.agentDiskWork = agentDiskWork_.get_executor();
    driverParts.credentials = workspace_->agentCredentials();
    driverParts.keychain = keychain_;
    driverParts.mcpServers = std::make_shared<agents::McpServerConfiguration>(
        agents::McpServerConfiguration::Settings{HostSettings::webApiBaseAddress(), Config::deviceId(), keychain_, &logger()});
    driverParts.diskSteps = workspace_->diskWork();
    driverParts.fileMirror = workspace_->fileMirror();
    turnControl_ = std::make_unique<agents::AgentTurnControl>(agents::AgentTurnControl::Parts{
        agentRuns_, drivers::hostAgentDriverTable(driverParts), agents::NatsAgentEventSink::sharedDependencies(),
        agents::ApprovalRouter::shared(), agents::UserInputRouter::shared(), logger()});
    agents::NatsAgentBridge::Dependencies d;
    d.mainExecutor = main_;
    d.hostDeviceId = Config::deviceId();
    d.gates = enforcer_.get();
    d.logger = &logger();
    d.turnControl.handle = [control = turnControl_.get()](v1::agent::AgentTurnEnvelope envelope, std::string userId) {
        return control->handleTurnControl(std::move(envelope), std::move(userId));
    };
    d.turnControl.steer = [control = turnControl_.get()](const std::string& turnId, const std::string& text,
                                                         const std::string& agent) { control->steerTurn(turnId, text, agent); };
    agentBridge_ = agents::NatsAgentBridge::create(std::move(d));
}

void HostApplication::makeBus() {
    const auto executor = io_.get_executor();
    host::NetworkHandlers::configure({&Config::hostName});
    host::SoftwareUpdateService::Options updateOptions;
    updateOptions.downloads = platform::StandardFolders::caches() / "Updates";
    updates_ = std::make_unique<host::SoftwareUpdateService>(host::ApplicationInfo::main(), executor, logger(), updateOptions);
    publicAddress_ = std::make_unique<host::PublicIPCache>(executor);
    statistics_ = std::make_shared<host::SystemStatsService>(
        executor, [this](std::string userId, std::string device, std::string event, std::string payload) {
            return hostBus_->publishDeviceEvent(std::move(userId), std::move(device), std::move(event), std::move(payload));
        });
    workspace_ = std::make_unique<HostWorkspaceServices>(HostWorkspaceServices::Dependencies{
        executor, auth_, trusted_.get(), [this] { return hostBus_ ? hostBus_->activeUserId() : std::nullopt; },
        &loops_.simulatorDevice});
    host::HostFamilyServices services;
    services.updates = updates_.get();
    services.publicAddress = publicAddress_.get();
    services.statistics = statistics_;
    services.pairing = pairingService_.get();
    services.scheduleAuthorizations = schedules_.get();
    workspace_->addFamilies(services);
    auto sandboxSettings = host::SandboxSettings::host(
        logger(), [] { return HostSettings::busUrl(); }, [] { return HostSettings::webApiBaseAddress(); });
    sandboxSettings.diskWork = workspace_->diskWork();
    services.sandboxes = host::AppleContainersSandboxService::make(executor, std::move(sandboxSettings),
                                                                   std::make_shared<host::NoInstallerPackage>());
    previewPublishing_ = std::make_shared<LateBusPublishing>();
    preview_ = std::make_unique<host::PreviewRpcService>(
        host::PreviewRpcService::Dependencies{&host::PreviewSessionCache::shared(),
                                              std::make_shared<identity::DeviceToken>(
                                                  HostSettings::deviceTokenVerificationKeyPem(), identityLog_),
                                              [] { return Config::deviceId(); }, &logger()},
        std::make_shared<host::PreviewPipeSessions>(main_, *previewPublishing_, logger()));
    services.preview = preview_.get();
    families_ = std::make_unique<host::HostServiceFamilies>(services);
    busStatus_ = std::make_unique<host::HostBusStatus>();

    host::HostBus::Dependencies d;
    d.executor = executor;
    d.busUrl = HostSettings::busUrl();
    d.hostDeviceId = Config::deviceId();
    d.hostName = &Config::hostName;
    d.signedInUser = [auth = auth_]() -> std::optional<std::string> {
        const auto credentials = auth->credentials();
        if (!credentials) return std::nullopt;
        return credentials->uid;
    };
    previewService_ = host::PreviewService::create(host::PreviewService::hostDependencies(
        main_, d.signedInUser, [auth = auth_] { return auth->currentToken(false); }, Config::deviceId(),
        workspace_->appBuilds()->installDownloads(), workspace_->diskWork()));
    d.currentToken = [auth = auth_](bool force) { return auth->currentToken(force); };
    d.currentTokenIssuedAtMs = [auth = auth_] { return auth->currentTokenIssuedAtMs(); };
    d.signOut = [auth = auth_, main = main_] { asio::co_spawn(main, auth->signOut(), asio::detached); };
    d.gates = enforcer_.get();
    d.workspaceChecks = workspace_->diskWork();
    d.deviceTrusted = [trusted = trusted_.get()](const std::string& userId, const std::string& deviceId) {
        return trusted->isTrusted(deviceId, userId);
    };
    d.families = families_->families();
    d.logger = &logger();
    d.sleepAssertion = &host::SleepAssertion::shared();
    d.outbox = bus::PushReportOutbox::shared(executor);
    d.presence.registration = [] {
        return hostbus::HostPresenceFacts::registrationRecord(Config::hostName(), host::ApplicationInfo::main());
    };
    d.presence.battery = [] { return hostbus::HostPresenceFacts::batterySnapshot(); };
    d.presence.activity = [] { return hostbus::HostPresenceFacts::activitySample(); };
    d.presence.buildDescription = [] { return hostbus::HostPresenceFacts::buildDescription(host::ApplicationInfo::main()); };
    // The bridge is made by the launch before the supervisor starts, so a session finds it.
    d.hooks.attachAgentBridge = [this](std::shared_ptr<bus::BusConnection> connection, const std::string& userId) {
        if (agentBridge_) agentBridge_->attach(std::move(connection), userId);
    };
    d.hooks.detachAgentBridge = [this] {
        if (agentBridge_) agentBridge_->detach();
    };
    d.hooks.stopStatistics = [statistics = statistics_] { return statistics->stopAll(); };
    d.hooks.closePreviewPipes = [pipes = &preview_->pipes()] { pipes->closeAll(); };
    d.hooks.sessionStopped = [this] { asio::post(main_, [this] { notch_->resetAfterBusStop(); }); };
    d.pathMonitor = startPathMonitor;
    d.status = busStatus_.get();
    d.memoryLimitBytes = platform::MemoryLimit::ofThisProcess();
    workspace_->addBusDependencies(d);
    hostBus_ = host::HostBus::create(std::move(d));
    workspace_->attachBus(hostBus_);
    previewPublishing_->setTarget(hostBus_);
    // From the moment a revocation is asked, no frame of the device leaves, held or new; given
    // back, the device's frames pass again (those dropped meanwhile are not sent again).
    trusted_->observeRevocationAsked([this](const std::string& deviceId, const std::string& userId) {
        hostBus_->noteTrustEnded(deviceId, userId);
    });
    // Whatever a device no longer trusted was fed ends now; the checks where data leaves stop the rest.
    trusted_->observeTrustEnded([this](const std::string& deviceId, const std::string& userId) {
        hostBus_->noteTrustEnded(deviceId, userId);
        workspace_->endFeedsOfDevice(deviceId, userId);
        asio::co_spawn(io_.get_executor(), statistics_->endOwner({userId, deviceId}), asio::detached);
        preview_->pipes().closeDevice(deviceId);
    });
}

}  // namespace tamzil::app
