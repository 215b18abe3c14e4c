// Managed workspace services in terminal sessions, their records and stops, the boot reaping and the environment family.
#include "Tamzil_Host/Environments/EnvironmentService.hpp"

#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Environments/OrphanClaims.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Processes/ProcessTableScan.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "Tamzil_Host/Processes/ShellQuoting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tamzil::host {

namespace asio = boost::asio;
namespace env = v1::environment;

namespace {

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

LogMetadata checkFields(const std::string& name, const std::string& target, const std::string& host, int port, bool running) {
    return {{"name", name}, {"target", target}, {"host", host}, {"port", port}, {"running", running}};
}

LogMetadata startedFields(const std::string& name, const std::string& managedId, const std::string& sessionId,
                          const std::string& command) {
    return {{"name", name}, {"managedId", managedId}, {"sessionId", sessionId}, {"command", command}};
}

LogMetadata nameAndError(const std::string& name, const std::string& error) {
    return {{"name", name}, {"error", error}};
}

LogMetadata rootField(const std::string& root) {
    return {{"root", root}};
}

LogMetadata stopServiceFields(const std::string& name, const std::string& managedId, const std::string* sessionId) {
    LogMetadata fields{{"name", name}, {"managedId", managedId}};
    if (sessionId) fields["sessionId"] = *sessionId;
    return fields;
}

}  // namespace

EnvironmentService::EnvironmentService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    if (!dependencies_.print) dependencies_.print = plainPrinter();
    if (!dependencies_.diskWork) dependencies_.diskWork = std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{});
    // The host instance's id comes with its mark, a file in the home: made here, off the I/O
    // threads, not at the first service start or reconcile there.
    ManagedServiceRecords::hostInstanceId();
}

DiagnosticPrinter EnvironmentService::plainPrinter(std::shared_ptr<platform::SystemLogHandle> handle) {
    if (!handle)
        handle = platform::JournaldSystemLog().makeHandle(std::string(RemoteLogger::fallbackSubsystem), "environment");
    return [handle = std::move(handle)](const std::string& line) {
        if (handle->isEnabled(platform::SystemLogType::info)) handle->write(platform::SystemLogType::info, line);
    };
}

std::shared_ptr<EnvironmentService> EnvironmentService::make(Dependencies dependencies) {
    auto service = std::shared_ptr<EnvironmentService>(new EnvironmentService(std::move(dependencies)));
    service->dependencies_.lifecycle->attach(service);
    const std::weak_ptr<EnvironmentService> weak = service;
    service->dependencies_.records->setExitListener([weak](const std::string& managedId, const StartedService& started) {
        if (const auto strong = weak.lock()) strong->managedSessionExited(managedId, started);
    });
    return service;
}

TerminalSessionRegistry::Hooks EnvironmentService::terminalHooks(const std::shared_ptr<ManagedServiceRecords>& records) {
    TerminalSessionRegistry::Hooks hooks;
    const std::weak_ptr<ManagedServiceRecords> weak = records;
    hooks.managedIdForSession = [weak](const std::string& sessionId) -> std::optional<std::string> {
        const auto strong = weak.lock();
        return strong ? strong->managedIdForSession(sessionId) : std::nullopt;
    };
    hooks.sessionExited = [weak](const std::string& sessionId) {
        if (const auto strong = weak.lock()) strong->sessionExited(sessionId);
    };
    return hooks;
}

void EnvironmentService::managedSessionExited(const std::string& managedId, const StartedService& service) {
    dependencies_.print("[Env] managed session " + service.sessionId + " exited — cleared " + managedId + " from map");
    asio::co_spawn(dependencies_.executor, dependencies_.lifecycle->notifyChanged(service.root), asio::detached);
}

// ---- Boot reaping ------------------------------------------------------------

namespace {

// What one process of this user says of itself, read on a thread of the scan: the handle is
// taken before the reads, so that what they say is its own while it has not ended.
struct ServiceProcessFacts {
    std::shared_ptr<const platform::ProcessHandle> process;
    std::optional<std::string> hostInstance;
    // Empty when it carries none.
    std::string managedId;
    // For a process with a managed id, the boot reconcile's look only: whether its mount
    // namespace is the host's, and the name of the mark it is claimed under.
    bool knowable = true;
    std::optional<std::string> claim;
};

// Marks are files, which a process in another mount namespace may see elsewhere or not at all
// (a host whose home is bound elsewhere in a namespace of its own, as containers and sandboxes
// do): for a service there, a mark not seen held says nothing of its host. Unknown when the
// namespace cannot be read.
bool sharesMountNamespace(pid_t pid) {
    struct stat own {}, its {};
    if (::stat("/proc/self/ns/mnt", &own) != 0) return false;
    if (::stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &its) != 0) return false;
    return own.st_dev == its.st_dev && own.st_ino == its.st_ino;
}

// Nothing for another user's process.
std::optional<ServiceProcessFacts> serviceFactsOf(pid_t pid) {
    ServiceProcessFacts facts;
    facts.process = std::make_shared<const platform::ProcessHandle>(platform::ProcessHandle::open(pid));
    if (platform::processOwner(pid) != ::getuid()) return std::nullopt;
    const auto environment = ProcessTree::environment(pid);
    if (const auto host = environment.find(ManagedServiceRecords::hostInstanceVariable); host != environment.end())
        facts.hostInstance = host->second;
    if (const auto managed = environment.find(ManagedServiceRecords::managedIdVariable); managed != environment.end())
        facts.managedId = managed->second;
    return facts;
}

// The boot reconcile's look: a managed service's namespace and claim besides.
std::optional<ServiceProcessFacts> orphanFactsOf(pid_t pid, const std::string& managedIdPrefix) {
    auto facts = serviceFactsOf(pid);
    if (!facts || facts->managedId.empty() || facts->managedId.rfind(managedIdPrefix, 0) != 0) return facts;
    if (facts->hostInstance == ManagedServiceRecords::hostInstanceId()) return facts;
    facts->knowable = sharesMountNamespace(pid);
    facts->claim = OrphanClaims::claimName(facts->knowable ? facts->hostInstance : std::nullopt, pid);
    return facts;
}

// A managed service of this user that runs under another host's instance id, or under none, and
// the name of the mark it is claimed under; `knowable` is false when whether its host has gone
// cannot be told from here, and then `claim` names the process itself.
struct FoundOrphan {
    std::string managedId;
    std::string claim;
    bool knowable = true;
};

std::optional<FoundOrphan> orphanIn(const ServiceProcessFacts& facts, const std::string& managedIdPrefix) {
    if (facts.managedId.empty() || facts.managedId.rfind(managedIdPrefix, 0) != 0) return std::nullopt;
    if (facts.hostInstance == ManagedServiceRecords::hostInstanceId()) return std::nullopt;
    // Not ended after its owner, environment and start time were read by its pid: all of them were its own.
    if (!facts.claim || facts.process->ended()) return std::nullopt;
    return FoundOrphan{facts.managedId, *facts.claim, facts.knowable};
}

// Each process whose entries did not answer within the scan's bound is said once.
void sayPassedOver(const ProcessTableScan::Outcome<ServiceProcessFacts>& scan, const std::string& scanName,
                   const DiagnosticPrinter& print, RemoteLogger& logger) {
    for (const pid_t pid : scan.newlyPassedOver) {
        print("[Env] " + scanName + " — passing over pid " + std::to_string(pid) +
              ": its process entries did not answer (a process held in its exec)");
        logger.log("warning", "environment", "passing over a process whose entries do not answer",
                   {{"scan", scanName}, {"pid", pid}});
    }
    if (!scan.complete)
        logger.log("warning", "environment", "process scan ended early: too many look-ups stuck",
                   {{"scan", scanName}, {"stuck", ProcessTableScan::writtenOffNow()}});
}

}  // namespace

int EnvironmentService::bootReconcile(const DiagnosticPrinter& printer, RemoteLogger& logger,
                                      const std::string& managedIdPrefix, ProcessTableScan::Limits scanLimits) {
    const DiagnosticPrinter print = printer ? printer : plainPrinter();
    if (!ManagedServiceRecords::hostInstanceMark().held())
        print("[Env] boot reconcile — this host's instance mark could not be taken; other hosts may take its services "
              "for orphans");
    const auto scan = ProcessTableScan::runOverTable<ServiceProcessFacts>(
        [managedIdPrefix](pid_t pid) { return orphanFactsOf(pid, managedIdPrefix); }, scanLimits);
    sayPassedOver(scan, "boot reconcile", print, logger);
    // A host that still runs holds its instance's mark, so its services are its own to stop; of
    // several reconciles at once, the one that takes a gone host's mark reaps its services.
    OrphanClaims claims;
    std::set<std::string> namedHosts;
    int reaped = 0;
    for (const auto& [pid, facts] : scan.found) {
        if (facts.hostInstance) namedHosts.insert(*facts.hostInstance);
        const auto orphan = orphanIn(facts, managedIdPrefix);
        if (orphan && !orphan->knowable) {
            if (!OrphanClaims::firstNotice(orphan->claim)) continue;
            print("[Env] boot reconcile — leaving service " + orphan->managedId + " (pid " + std::to_string(pid) +
                  "): it runs in another mount namespace, where whether its host has gone cannot be seen from here");
            logger.log("warning", "environment", "leaving a service whose host cannot be known gone",
                       {{"managedId", orphan->managedId}, {"pid", pid}});
            continue;
        }
        if (!orphan || !claims.take(orphan->claim)) continue;
        print("[Env] boot reconcile — reaping orphaned service " + orphan->managedId + " (pid " + std::to_string(pid) +
              ") from a prior host");
        logger.log("info", "environment", "reaping prior-instance orphan", {{"managedId", orphan->managedId}, {"pid", pid}});
        ProcessTree::killTree(facts.process);
        ++reaped;
    }
    // What killed hosts left in the folder of marks goes, but for the hosts a process still
    // names; a process passed over may name one, so then nothing goes.
    if (scan.passedOver.empty() && scan.complete) platform::HostInstanceMark::removeLeftovers(namedHosts);
    print("[Env] boot reconcile done — reaped " + std::to_string(reaped) + " orphan(s)");
    return reaped;
}

// ---- Manifest, statuses and stops ----------------------------------------------

std::optional<std::vector<nlohmann::json>> EnvironmentService::readManifest(const std::string& root) {
    return EnvironmentManifest::read(root, dependencies_.print, dependencies_.logger);
}

EnvironmentManifest::IdleStopPolicies EnvironmentService::idleStopPolicies(const std::string& root) {
    return EnvironmentManifest::idleStopPolicies(root, dependencies_.print, dependencies_.logger);
}

std::set<std::string> EnvironmentService::runningManagedNames(const std::string& root) const {
    return dependencies_.records->runningNames(root);
}

std::vector<env::ServiceStatus> EnvironmentService::serviceStatuses(const std::string& root) {
    std::vector<env::ServiceStatus> statuses;
    const auto services = readManifest(root);
    if (!services) return statuses;
    for (const auto& service : *services) {
        env::ServiceStatus status;
        status.set_name(EnvironmentManifest::serviceName(service));
        status.set_target(EnvironmentManifest::serviceTarget(service).value_or(""));
        status.set_managed_id(ManagedServiceRecords::managedId(root, status.name()));
        if (const auto started = dependencies_.records->find(status.managed_id())) {
            status.set_session_id(started->sessionId);
            status.set_running(dependencies_.terminals->sessionExists(started->sessionId));
        }
        statuses.push_back(std::move(status));
    }
    return statuses;
}

void EnvironmentService::stopManaged(const std::string& root, const std::optional<std::set<std::string>>& names) {
    std::optional<std::set<std::string>> ids;
    if (names) {
        ids.emplace();
        for (const auto& name : *names) ids->insert(ManagedServiceRecords::managedId(root, name));
    }
    const auto taken = dependencies_.records->takeWorkspace(root, ids);
    for (const auto& [managedId, service] : taken) {
        if (!service.sessionId.empty()) dependencies_.terminals->registry().close(service.sessionId);
        dependencies_.print("[Env] stopManaged — closed " + managedId + " (session " + service.sessionId + ")");
    }
    const auto scan = ProcessTableScan::runOverTable<ServiceProcessFacts>(
        [root, ids](pid_t pid) -> std::optional<ServiceProcessFacts> {
            auto facts = serviceFactsOf(pid);
            if (!facts || !ManagedServiceRecords::serviceNameIn(facts->managedId, root)) return std::nullopt;
            if (ids && ids->count(facts->managedId) == 0) return std::nullopt;
            return facts;
        },
        dependencies_.processScan);
    sayPassedOver(scan, "stopManaged", dependencies_.print, dependencies_.logger);
    int reaped = 0;
    for (const auto& [pid, facts] : scan.found) {
        // Without a pidfd (a kernel before 5.3, a full descriptor table) by its pid, as before.
        if (facts.process->valid()) {
            if (facts.process->ended()) continue;
            ProcessTree::killTree(facts.process);
        } else {
            ProcessTree::killTree(pid);
        }
        ++reaped;
    }
    dependencies_.logger.log("info", "environment", "stopManaged done",
                             {{"root", root}, {"closedSessions", taken.size()}, {"reapedPids", reaped}});
}

// ---- Starting services -------------------------------------------------------------

void EnvironmentService::startManifestServices(const std::vector<nlohmann::json>& services, const std::string& root,
                                               const v1::Workspace& workspace) {
    auto& logger = dependencies_.logger;
    dependencies_.print("[Env] environment.json found at " + root + " (" + std::to_string(services.size()) + " services)");
    logger.log("debug", "environment", "environment.json found", {{"root", root}, {"services", services.size()}});
    for (const auto& service : services) {
        const auto name = EnvironmentManifest::serviceName(service);
        const auto command = EnvironmentManifest::serviceCommand(service);
        const auto target = EnvironmentManifest::serviceTarget(service);
        if (!target || target->empty()) {
            dependencies_.print("[Env] service " + name + " has no target");
            logger.log("debug", "environment", "service has no target", {{"name", name}});
            continue;
        }
        asio::co_spawn(dependencies_.executor, resolveAndCheckService(name, *target, command, root, workspace), asio::detached);
    }
}

asio::awaitable<void> EnvironmentService::resolveAndCheckService(std::string name, std::string target,
                                                                 std::optional<std::string> command, std::string root,
                                                                 v1::Workspace workspace) {
    const auto self = shared_from_this();
    auto& logger = dependencies_.logger;
    // A development name's origins and port come from the portless tool's files, read in bounded steps.
    std::optional<ServiceOrigins> origins;
    std::optional<ProbeAddress> address;
    try {
        origins = co_await ServiceTargets::resolvePreviewTargetBounded(target);
        if (origins) address = co_await ServiceTargets::probeAddressBounded(target, *origins);
    } catch (const std::exception& error) {
        dependencies_.print("[Env] service " + name + " target=" + target + " → UNREADABLE: " + error.what());
        logger.log("warning", "environment", "service target unreadable",
                   {{"name", name}, {"target", target}, {"error", error.what()}});
        co_return;
    }
    if (!origins) {
        dependencies_.print("[Env] service " + name + " target=" + target + " → UNRESOLVED");
        logger.log("warning", "environment", "service target unresolved", {{"name", name}, {"target", target}});
        co_return;
    }
    dependencies_.print("[Env] service " + name + " target=" + target + " → " + origins->http);
    logger.log("debug", "environment", "resolved service target",
               {{"name", name}, {"target", target}, {"http", origins->http}, {"ws", origins->ws}});
    co_await checkService(std::move(address), std::move(name), std::move(target), std::move(command), std::move(root),
                          std::move(workspace));
}

asio::awaitable<void> EnvironmentService::checkService(std::optional<ProbeAddress> address, std::string name, std::string target,
                                                       std::optional<std::string> command, std::string root,
                                                       v1::Workspace workspace) {
    const auto self = shared_from_this();
    bool running = false;
    if (address) {
        const bool open = co_await probePortOpen(address->host, address->port, probeTimeoutMs);
        running = open;
    }
    const std::string host = address ? address->host : std::string("(unregistered)");
    const int port = address ? address->port : 0;
    dependencies_.print("[Env] service " + name + " " + host + ":" + std::to_string(port) +
                        " running=" + (running ? "true" : "false"));
    dependencies_.logger.log("debug", "environment", "service running check", checkFields(name, target, host, port, running));
    if (running) co_return;
    if (command && !command->empty()) co_await ensureServiceStarted(root, name, *command, workspace);
    else dependencies_.print("[Env] service " + name + " not running but has no cmd — skip");
}

asio::awaitable<void> EnvironmentService::ensureServiceStarted(std::string root, std::string name, std::string command,
                                                               v1::Workspace workspace) {
    const auto self = shared_from_this();
    const auto managedId = ManagedServiceRecords::managedId(root, name);
    auto& records = *dependencies_.records;
    if (!records.beginStart(managedId)) {
        dependencies_.print("[Env] service " + name + " is being started by another check — wait");
        co_return;
    }
    const auto startedAtMs = wallClockMs();
    if (const auto entry = records.find(managedId)) {
        const auto age = startedAtMs - entry->startedAtMs;
        const bool alive = dependencies_.terminals->sessionExists(entry->sessionId);
        if (age < bootingGraceMs && alive) {
            dependencies_.print("[Env] service " + name + " port down but booting (" + std::to_string(age) +
                                "ms, session=" + entry->sessionId + ") — wait");
            records.endStart(managedId);
            co_return;
        }
        if (alive) {
            dependencies_.print("[Env] service " + name + " port down past grace — closing stale session " + entry->sessionId);
            try {
                dependencies_.terminals->close(entry->sessionId);
            } catch (const std::exception& failure) {
                dependencies_.print("[Env] closing stale session failed: " + std::string(failure.what()));
            }
        }
        records.remove(managedId);
    }
    std::optional<std::string> sessionId;
    try {
        sessionId = co_await startManagedService(workspace, name, command, managedId);
    } catch (const std::exception& failure) {
        dependencies_.print("[Env] start FAILED " + name + ": " + failure.what());
        dependencies_.logger.log("warning", "environment", "service start failed", nameAndError(name, failure.what()));
    }
    if (sessionId) {
        records.store(managedId, StartedService{*sessionId, startedAtMs, root});
        dependencies_.print("[Env] STARTED service " + name + " (" + managedId + ") session=" + *sessionId);
        dependencies_.logger.log("info", "environment", "started service", startedFields(name, managedId, *sessionId, command));
    }
    records.endStart(managedId);
    if (sessionId) co_await dependencies_.lifecycle->notifyChanged(root);
}

std::string EnvironmentService::shellQuoted(const std::string& value) { return host::shellSingleQuoted(value); }

asio::awaitable<std::string> EnvironmentService::startManagedService(v1::Workspace workspace, std::string name,
                                                                     std::string command, std::string managedId) {
    v1::terminal::CreateRequest create;
    *create.mutable_workspace() = workspace;
    create.set_cols(80);
    create.set_rows(24);
    create.set_name(name);
    const std::shared_ptr<TerminalManager> terminals = dependencies_.terminals;
    std::string noOwnerRoom;
    std::optional<TerminalStreamBinding> noStream;
    const auto created = co_await terminals->createSessionBounded(std::move(create), std::move(noOwnerRoom), std::move(noStream));
    const auto sessionId = created.session_id();
    v1::terminal::InputRequest input;
    input.set_session_id(sessionId);
    input.set_data("export " + std::string(ManagedServiceRecords::managedIdVariable) + "=" + shellQuoted(managedId) +
                   "; export " + ManagedServiceRecords::hostInstanceVariable + "=" +
                   shellQuoted(ManagedServiceRecords::hostInstanceId()) + "; " + command + "\n");
    dependencies_.terminals->input(input);
    co_return sessionId;
}

asio::awaitable<void> EnvironmentService::reconcileIfTrusted(std::string root, std::vector<nlohmann::json> services,
                                                             v1::Workspace workspace) {
    const auto self = shared_from_this();
    const bool trusted = co_await dependencies_.trust->isTrusted(root);
    if (trusted) {
        startManifestServices(services, root, workspace);
        co_return;
    }
    dependencies_.print("[Env] environment.json at " + root + " ignored — repo is not under a connected GitHub account");
    dependencies_.logger.log("info", "environment", "environment.json ignored: repo is not under a connected GitHub account",
                             rootField(root));
}

// ---- The environment family ------------------------------------------------------------

asio::awaitable<std::pair<std::string, v1::Workspace>> EnvironmentService::resolveWorkspace(const v1::Workspace* workspace,
                                                                                            WorkStartBy startBy) const {
    v1::Workspace copy = workspace ? *workspace : v1::Workspace();
    const std::shared_ptr<DiskWorkRunner> runner = dependencies_.diskWork;
    std::string key = (co_await resolveWorkspaceCwd(*runner, copy.cwd(), startBy)).string();
    co_return std::pair<std::string, v1::Workspace>{std::move(key), std::move(copy)};
}

asio::awaitable<env::UpResponse> EnvironmentService::up(env::UpRequest request, bus::BusRequestContext context, std::string userId) {
    const auto resolved = co_await resolveWorkspace(request.has_workspace() ? &request.workspace() : nullptr, context.startBy);
    const auto& key = resolved.first;
    const auto& workspace = resolved.second;
    auto acquire = dependencies_.lifecycle->acquire(key, workspace, userId, request.lease_id(), context.fromDevice, context.startBy);
    auto status = co_await std::move(acquire);
    env::UpResponse response;
    *response.mutable_status() = std::move(status);
    co_return response;
}

asio::awaitable<env::StopResponse> EnvironmentService::stop(env::StopRequest request, bus::BusRequestContext context,
                                                            std::string userId) {
    const auto resolved = co_await resolveWorkspace(request.has_workspace() ? &request.workspace() : nullptr, context.startBy);
    const auto& key = resolved.first;
    const auto& workspace = resolved.second;
    auto release = dependencies_.lifecycle->release(key, workspace, userId, request.lease_id(), context.fromDevice, context.startBy);
    auto status = co_await std::move(release);
    env::StopResponse response;
    *response.mutable_status() = std::move(status);
    co_return response;
}

asio::awaitable<env::StatusResponse> EnvironmentService::status(env::StatusRequest request, std::string userId,
                                                                EnvironmentLifecycle::StartBy startBy) {
    const auto resolved = co_await resolveWorkspace(request.has_workspace() ? &request.workspace() : nullptr, startBy);
    const auto& key = resolved.first;
    const auto& workspace = resolved.second;
    auto read = dependencies_.lifecycle->status(key, workspace, userId, startBy);
    auto status = co_await std::move(read);
    env::StatusResponse response;
    *response.mutable_status() = std::move(status);
    co_return response;
}

asio::awaitable<env::StopServiceResponse> EnvironmentService::stopService(env::StopServiceRequest request, std::string userId) {
    const auto resolved = co_await resolveWorkspace(request.has_workspace() ? &request.workspace() : nullptr);
    const auto& key = resolved.first;
    const auto& workspace = resolved.second;
    const auto managedId = ManagedServiceRecords::managedId(key, request.name());
    const auto removed = dependencies_.records->remove(managedId);
    if (removed) {
        try {
            dependencies_.terminals->close(removed->sessionId);
        } catch (const std::exception& failure) {
            dependencies_.print("[Env] stop_service close failed: " + std::string(failure.what()));
        }
        dependencies_.print("[Env] stop_service " + managedId + " — closed session " + removed->sessionId);
        dependencies_.logger.log("info", "environment", "stop_service: stopped",
                                 stopServiceFields(request.name(), managedId, &removed->sessionId));
        co_await dependencies_.lifecycle->notifyChanged(key);
    } else {
        dependencies_.print("[Env] stop_service " + managedId + " — not managed by us, nothing to stop");
        dependencies_.logger.log("info", "environment", "stop_service: not running",
                                 stopServiceFields(request.name(), managedId, nullptr));
    }
    auto status = co_await dependencies_.lifecycle->status(key, workspace, userId);
    env::StopServiceResponse response;
    response.set_stopped(removed.has_value());
    *response.mutable_status() = std::move(status);
    co_return response;
}

asio::awaitable<env::StopAllResponse> EnvironmentService::stopAll(env::StopAllRequest request, std::string userId,
                                                                  EnvironmentLifecycle::StartBy startBy) {
    const auto resolved = co_await resolveWorkspace(request.has_workspace() ? &request.workspace() : nullptr, startBy);
    const auto& key = resolved.first;
    const auto& workspace = resolved.second;
    auto stop = dependencies_.lifecycle->stopAll(key, workspace, userId, startBy);
    auto status = co_await std::move(stop);
    env::StopAllResponse response;
    *response.mutable_status() = std::move(status);
    co_return response;
}

const BusMethodTable& EnvironmentService::methodTable() {
    if (table_) return *table_;
    const std::weak_ptr<EnvironmentService> weak = weak_from_this();
    auto service = [weak] {
        auto strong = weak.lock();
        if (!strong) throw BrokerError::application("environment service stopped", bus::BusErrorCode::unavailable);
        return strong;
    };
    BusMethodTable table;
    table.emplace("up", BusMethodAdapter<env::UpRequest, env::UpResponse>::contextAndUser(
                            [service](env::UpRequest request, const bus::BusRequestContext& context, const std::string& user) {
                                return service()->up(std::move(request), context, user);
                            }));
    table.emplace("stop", BusMethodAdapter<env::StopRequest, env::StopResponse>::contextAndUser(
                              [service](env::StopRequest request, const bus::BusRequestContext& context, const std::string& user) {
                                  return service()->stop(std::move(request), context, user);
                              }));
    table.emplace("status", BusMethodAdapter<env::StatusRequest, env::StatusResponse>::contextAndUser(
                                [service](env::StatusRequest request, const bus::BusRequestContext& context,
                                          const std::string& user) { return service()->status(std::move(request), user, context.startBy); }));
    table.emplace("stop_service", BusMethodAdapter<env::StopServiceRequest, env::StopServiceResponse>::sessionUser(
                                      [service](env::StopServiceRequest request, const std::string& user) {
                                          return service()->stopService(std::move(request), user);
                                      }));
    table.emplace("stop_all", BusMethodAdapter<env::StopAllRequest, env::StopAllResponse>::contextAndUser(
                                  [service](env::StopAllRequest request, const bus::BusRequestContext& context,
                                            const std::string& user) { return service()->stopAll(std::move(request), user, context.startBy); }));
    table_ = std::move(table);
    return *table_;
}

}  // namespace tamzil::host
