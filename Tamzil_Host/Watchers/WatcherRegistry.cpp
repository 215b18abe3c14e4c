// WatcherRegistry: creation, leases and their expiry, teardown of roots, the watch RPCs and persisted client leases.
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/FileEvents/FileEventStream.hpp"
#include "Platform/SystemLog/SystemLog.hpp"
#include "Platform/Text/LogLineText.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Project/GitignoreMatcher.hpp"
#include "Tamzil_Host/Watchers/ClientLeaseStore.hpp"
#include "Tamzil_Host/Watchers/GitWatcher.hpp"
#include "Tamzil_Host/Watchers/WatcherPendingWork.hpp"
#include "TamzilProto/MessageDecoding.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>

namespace tamzil::watchers {

namespace asio = boost::asio;
using bus::BusErrorCode;
using host::BrokerError;

namespace {

using Clock = std::chrono::system_clock;

std::int64_t millisecondsOf(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string resolvedAndStandardized(const std::string& path) {
    std::error_code error;
    const auto resolved = std::filesystem::canonical(path, error);
    return files::standardizePath(error ? path : resolved.string());
}

// What a lease asked for a device that is not trusted at that moment is answered, as the request gate answers its calls.
constexpr const char* deviceNotPaired = "this device is not paired with this Mac";

// Where a waiting lease hears that its root's start or teardown ended (with the start's failure).
using LeaseWaitEnd = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

bool existsAt(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The disk's part of a lease's checks: the workspace folder, the path itself (not followed)
// and, for a path below the folder, that no link leads it outside. Throws BrokerError.
void requireWatchablePath(const std::string& root, const std::string& workspaceCwd) {
    const std::string directory = files::standardizePath(host::resolveWorkspaceCwd(workspaceCwd).string());
    if (!existsAt(root)) throw BrokerError::application("path does not exist: " + root, BusErrorCode::notFound);
    if (root == directory) return;
    const std::string resolvedRoot = resolvedAndStandardized(root);
    const std::string resolvedDirectory = resolvedAndStandardized(directory);
    if (resolvedRoot != resolvedDirectory && !resolvedRoot.starts_with(resolvedDirectory + "/"))
        throw BrokerError::application("watch path escapes workspace cwd through a symlink", BusErrorCode::invalidArgument);
}

// A stored list that could not be written is said, with what it left out, in the plain log.
ClientLeaseStore::FailureLog clientLeaseStoreFailureLog(std::shared_ptr<platform::SystemLogHandle> handle) {
    return [handle = std::move(handle)](const std::string& line) {
        if (handle)
            handle->write(platform::SystemLogType::error, line);
        else
            std::cerr << platform::LogLineText::escaped(line) << std::endl;
    };
}

}  // namespace

WatcherRegistry::Dependencies WatcherRegistry::withDiskWork(Dependencies dependencies) {
    if (!dependencies.diskWork) dependencies.diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{});
    return dependencies;
}

std::shared_ptr<WatcherRegistry> WatcherRegistry::create(Dependencies dependencies) {
    std::shared_ptr<WatcherRegistry> registry(new WatcherRegistry(std::move(dependencies)));
    registry->start();
    return registry;
}

WatcherRegistry::WatcherRegistry(Dependencies dependencies)
    : deps_(withDiskWork(std::move(dependencies))), queue_(asio::make_strand(deps_.blockingExecutor)),
      sweepTimer_(deps_.blockingExecutor),
      heldWrites_(std::make_shared<HeldWritesBudget>(deps_.timing.mirrorPending.bytes)), leaseStore_(std::make_unique<ClientLeaseStore>(deps_.userDefaultsFile, clientLeaseStoreFailureLog(deps_.plainLog))),
      gitWatcher_(std::make_unique<GitWatcher>(deps_.git)) {}

void WatcherRegistry::start() {
    emitQueue_ = std::make_shared<EmitQueue>(deps_.ioExecutor, deps_.timing.emitQueueLimit, [this](const EmitJob& job) {
        log("warning", watcherCategory, "emit queue full — dropped oldest job",
            {{"event", job.event}, {"path", job.path}, {"deviceId", job.deviceId}});
    });
    asio::co_spawn(deps_.ioExecutor, runEmitLoop(weak_from_this(), emitQueue_), asio::detached);
    scheduleSweep();
}

WatcherRegistry::~WatcherRegistry() {
    emitQueue_->close();
    for (auto& [root, handle] : handlesByRoot_)
        if (handle->stream) handle->stream->stop();
}

void WatcherRegistry::scheduleSweep() {
    sweepTimer_.expires_after(deps_.timing.sweepInterval);
    sweepTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (error) return;
        const auto self = weak.lock();
        if (!self) return;
        self->expireStaleLeases();
        self->scheduleSweep();
    });
}

void WatcherRegistry::plainLog(const std::string& line) const {
    const auto& handle = deps_.plainLog;
    if (handle && handle->isEnabled(platform::SystemLogType::info)) handle->write(platform::SystemLogType::info, line);
}

void WatcherRegistry::log(std::string_view level, std::string_view category, std::string_view message,
                          const nlohmann::ordered_json& metadata) const {
    if (deps_.logger) deps_.logger->log(level, category, message, metadata);
}

std::string WatcherRegistry::acquireLease(const std::string& path, const v1::Workspace& workspace,
                                          std::optional<std::string> ownerRoom,
                                          std::optional<std::string> busDeviceId,
                                          std::optional<std::string> busUserId, std::string token,
                                          std::optional<Clock::time_point> expiresAt) {
    const LeaseRequest request{path, workspace, std::move(ownerRoom), std::move(busDeviceId), std::move(busUserId),
                               std::move(token), expiresAt};
    requireWatchablePath(files::standardizePath(path), workspace.cwd());
    for (;;) {
        auto ended = std::make_shared<std::promise<std::exception_ptr>>();
        auto outcome = ended->get_future();
        if (auto granted = tryAcquireLease(request, [ended](std::exception_ptr failure) { ended->set_value(failure); }))
            return *granted;
        if (const auto failure = outcome.get()) std::rethrow_exception(failure);
    }
}

asio::awaitable<std::string> WatcherRegistry::awaitLease(LeaseRequest request,
                                                         std::optional<platform::TimerClock::time_point> startBy) {
    auto self = shared_from_this();
    const auto home = co_await asio::this_coro::executor;
    // The path's checks are disk work of their own, within the workspace check's bound on the
    // runner: a path into a mount that does not answer is answered with its path, and holds
    // no thread of the pool the leases and walks share.
    const std::string root = files::standardizePath(request.path);
    const host::DiskStep step{root, root, host::workspaceCheckBound};
    auto check = [root, cwd = request.workspace.cwd()] { requireWatchablePath(root, cwd); };
    const std::shared_ptr<host::DiskWorkRunner> runner = deps_.diskWork;
    co_await runner->run(step, std::move(check), startBy);
    for (;;) {
        auto ended = std::make_shared<LeaseWaitEnd>(home, 1);
        LeaseWaiter waiter = [ended](std::exception_ptr failure) { ended->try_send(boost::system::error_code(), failure); };
        std::function<std::optional<std::string>()> attempt = [self, request, waiter] {
            return self->tryAcquireLease(request, waiter);
        };
        std::optional<std::string> granted = co_await host::runBlockingWork(deps_.blockingExecutor, std::move(attempt), startBy);
        if (granted) co_return std::move(*granted);
        const auto waitBegan = platform::TimerClock::now();
        // as_tuple: use_awaitable alone would take the exception_ptr for the operation's own failure.
        const auto [error, failure] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) throw boost::system::system_error(error);
        if (failure) std::rethrow_exception(failure);
        // The wait was on another lease's start, not in a queue: it does not count against the bound.
        if (startBy) *startBy += platform::TimerClock::now() - waitBegan;
    }
}

void WatcherRegistry::refuseUntrustedDevice(const LeaseRequest& request) const {
    if (request.ownerRoom && request.busDeviceId && request.busUserId &&
        !isTrusted(*request.busUserId, *request.busDeviceId))
        throw BrokerError::application(deviceNotPaired, BusErrorCode::permission);
}

// Asked again once the lease is held: a revoke whose end of the device's leases ran between
// the first question and the lease's entry finds it untrusted here, and the lease goes unstored.
void WatcherRegistry::withdrawIfUntrusted(const LeaseRequest& request, const std::string& token) {
    try {
        refuseUntrustedDevice(request);
    } catch (const BrokerError&) {
        removeLease(token, std::nullopt, false);
        throw;
    }
}

std::optional<std::string> WatcherRegistry::tryAcquireLease(const LeaseRequest& request, const LeaseWaiter& waiter) {
    // Nothing is granted on a device's trust that has ended, however the lease was asked.
    refuseUntrustedDevice(request);
    // The path was checked before (requireWatchablePath). The mirror is not opened here: it
    // opens with its first write, so a state disk that hangs holds no lease.
    const std::string root = files::standardizePath(request.path);

    Lease lease{request.token.empty() ? platform::SecureRandom::uuidUppercase() : request.token, request.workspace,
                request.ownerRoom, request.busDeviceId, request.busUserId, std::nullopt};
    const bool client = lease.isClientLease();
    if (client) lease.expiresAt = request.expiresAt ? *request.expiresAt : Clock::now() + deps_.timing.clientLeaseLifetime;

    auto gitignore = std::make_shared<project::GitignoreResolver>(root);
    std::unique_lock guard(lock_);
    if (const auto found = handlesByRoot_.find(root); found != handlesByRoot_.end()) {
        if (found->second->closing || found->second->starting) {
            found->second->waiters.push_back(waiter);
            return std::nullopt;
        }
        auto& leases = found->second->leases;
        if (client) {
            // One client lease per device and root: a renewal replaces the older ones.
            const auto replaced = std::stable_partition(leases.begin(), leases.end(), [&](const Lease& held) {
                return !(held.ownerRoom && held.busUserId == lease.busUserId && held.busDeviceId == lease.busDeviceId);
            });
            for (auto it = replaced; it != leases.end(); ++it) {
                if (it->expiresAt && *it->expiresAt > *lease.expiresAt) lease.expiresAt = it->expiresAt;
                leaseToRoot_.erase(it->token);
            }
            leases.erase(replaced, leases.end());
        }
        leases.push_back(lease);
        leaseToRoot_[lease.token] = root;
        guard.unlock();
        withdrawIfUntrusted(request, lease.token);
        if (client) persistClientLeases();
        if (lease.ownerRoom) scheduleGitDiffPush(lease.workspace, *lease.ownerRoom, lease.busDeviceId, lease.busUserId);
        return lease.token;
    }

    auto handle = std::make_shared<Handle>();
    handle->rootDir = root;
    handle->gitignore = std::move(gitignore);
    handle->pendingWrites = std::make_shared<PendingMirrorWrites>(deps_.timing.mirrorPending, heldWrites_);
    handle->rows = rowsOfRootLocked(root);
    handle->removalsBefore = handle->rows->removalsAsked;
    handle->leases.push_back(lease);
    handle->starting = true;
    handlesByRoot_[root] = handle;
    leaseToRoot_[lease.token] = root;
    guard.unlock();
    startWatching(handle, lease.token);
    withdrawIfUntrusted(request, lease.token);
    if (client) persistClientLeases();
    asio::co_spawn(deps_.ioExecutor, primeBranch(shared_from_this(), root, lease.workspace), asio::detached);
    if (lease.ownerRoom) scheduleGitDiffPush(lease.workspace, *lease.ownerRoom, lease.busDeviceId, lease.busUserId);
    return lease.token;
}

// The stream's start watches the root (its tree is walked behind, the lease does not wait for
// it) and runs without the lock; leases of the same root asked meanwhile wait for its end, and
// a last lease released meanwhile leaves the teardown to it.
void WatcherRegistry::startWatching(const HandlePointer& handle, const std::string& token) {
    std::shared_ptr<platform::FileEventStream> stream;
    try {
        stream = startEventStream(handle);
    } catch (...) {
        endStart(handle, nullptr, std::current_exception(), token);
        throw;
    }
    if (endStart(handle, stream, nullptr, token)) queueInitialSync(handle);
}

// True when the root is watched now. A root whose last lease went while it started is torn
// down here; the leases that waited are resumed, failed with the start's failure.
bool WatcherRegistry::endStart(const HandlePointer& handle, const std::shared_ptr<platform::FileEventStream>& stream,
                               std::exception_ptr failure, const std::string& token) {
    std::vector<LeaseWaiter> waiters;
    bool active = false;
    bool closing = false;
    {
        std::lock_guard guard(lock_);
        handle->starting = false;
        closing = handle->closing;
        const auto found = handlesByRoot_.find(handle->rootDir);
        const bool listed = found != handlesByRoot_.end() && found->second == handle;
        if (failure && !closing && listed) {
            handlesByRoot_.erase(found);
            leaseToRoot_.erase(token);
        }
        active = !failure && !closing && listed;
        if (active) handle->stream = stream;
        // After a teardown they wait for its end; a failed start fails them at once.
        if (failure || !closing) waiters = std::move(handle->waiters);
    }
    if (stream && !active) stream->stop();
    for (const auto& waiter : waiters) waiter(failure);
    if (closing) tearDown(handle);
    return active;
}

asio::awaitable<void> WatcherRegistry::primeBranch(std::shared_ptr<WatcherRegistry> self, std::string rootDir,
                                                   v1::Workspace workspace) {
    co_await self->gitWatcher_->prime(std::move(rootDir), std::move(workspace));
}

bool WatcherRegistry::releaseLease(const std::string& token, std::optional<Clock::time_point> expiredBy) {
    return removeLease(token, expiredBy, true);
}

bool WatcherRegistry::removeLease(const std::string& token, std::optional<Clock::time_point> expiredBy,
                                  bool persist) {
    std::unique_lock guard(lock_);
    const auto rootEntry = leaseToRoot_.find(token);
    if (rootEntry == leaseToRoot_.end()) return false;
    const auto handleEntry = handlesByRoot_.find(rootEntry->second);
    if (handleEntry == handlesByRoot_.end()) return false;
    const HandlePointer handle = handleEntry->second;
    auto& leases = handle->leases;
    const auto held = std::find_if(leases.begin(), leases.end(), [&](const Lease& lease) { return lease.token == token; });
    if (held == leases.end()) return false;
    if (expiredBy && (!held->expiresAt || *held->expiresAt > *expiredBy)) return false;

    const Lease removed = *held;
    leaseToRoot_.erase(rootEntry);
    leases.erase(held);
    const bool lastLease = leases.empty();
    // A root still starting is torn down by its start's end (endStart).
    const bool tearDownHere = lastLease && !handle->starting;
    if (lastLease) {
        handle->closing = true;
        if (const auto pending = pendingBranchCheckWorkItems_.find(handle->rootDir);
            pending != pendingBranchCheckWorkItems_.end()) {
            pending->second->cancelled = true;
            pendingBranchCheckWorkItems_.erase(pending);
        }
    }
    if (removed.ownerRoom) {
        const std::string prefix = *removed.ownerRoom + std::string(1, '\0');
        for (auto it = pendingGitDiffPushWorkItems_.begin(); it != pendingGitDiffPushWorkItems_.end();) {
            if (it->first.starts_with(prefix)) {
                it->second->cancelled = true;
                it = pendingGitDiffPushWorkItems_.erase(it);
            } else {
                ++it;
            }
        }
    }
    guard.unlock();
    if (tearDownHere) tearDown(handle);
    if (removed.ownerRoom && persist) persistClientLeases();
    return true;
}

void WatcherRegistry::tearDown(const HandlePointer& handle) {
    std::shared_ptr<platform::FileEventStream> stream;
    {
        std::lock_guard guard(lock_);
        stream = std::move(handle->stream);
    }
    markInitialSyncComplete(handle);
    if (stream) stream->stop();
    endRescans(handle);
    handle->pendingWrites->end();  // a change's write that comes later stores nothing
    gitWatcher_->forget(handle->rootDir);
    std::vector<LeaseWaiter> waiters;
    std::uint64_t removal = 0;
    {
        std::lock_guard guard(lock_);
        removal = askRowRemovalLocked(*handle);
        if (const auto found = handlesByRoot_.find(handle->rootDir);
            found != handlesByRoot_.end() && found->second == handle)
            handlesByRoot_.erase(found);
        handle->closing = false;
        waiters = std::move(handle->waiters);
    }
    // Behind the teardown, after the write in flight (it holds the rows' lock): no caller waits for files.db.
    asio::post(deps_.blockingExecutor, [weakSelf = weak_from_this(), rows = handle->rows, rootDir = handle->rootDir,
                                        removal, pool = deps_.blockingExecutor] {
        asio::co_spawn(asio::make_strand(pool), removeRowsBehind(weakSelf, rows, rootDir, removal), asio::detached);
    });
    for (const auto& waiter : waiters) waiter(nullptr);
}

// Asked before the root can be watched again, so the next handle's writes come after it.
std::uint64_t WatcherRegistry::askRowRemovalLocked(Handle& handle) {
    if (handle.rowRemoval == 0) handle.rowRemoval = ++handle.rows->removalsAsked;
    return handle.rowRemoval;
}

std::shared_ptr<WatcherRegistry::RootRows> WatcherRegistry::rowsOfRootLocked(const std::string& rootDir) {
    std::erase_if(rowsByRoot_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = rowsByRoot_[rootDir];
    auto rows = slot.lock();
    if (!rows) {
        rows = std::make_shared<RootRows>();
        slot = rows;
    }
    return rows;
}

asio::awaitable<std::string> WatcherRegistry::acquireAgentStartupLease(v1::Workspace workspace, std::string path) {
    LeaseRequest request{path, std::move(workspace), std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt};
    std::string token = co_await awaitLease(std::move(request));
    plainLog("[Watch] agent startup lease acquired without ready wait for " + path);
    co_return token;
}

void WatcherRegistry::expireStaleLeases() {
    const auto now = Clock::now();
    std::vector<std::string> expired;
    {
        std::lock_guard guard(lock_);
        for (const auto& [root, handle] : handlesByRoot_)
            for (const auto& lease : handle->leases)
                if (lease.ownerRoom && lease.expiresAt && *lease.expiresAt <= now) expired.push_back(lease.token);
    }
    for (const auto& token : expired)
        if (releaseLease(token, now)) log("info", watcherCategory, "expired stale client watch", {{"watchId", token}});
}

void WatcherRegistry::stopAll() {
    std::vector<HandlePointer> handles;
    {
        std::lock_guard guard(lock_);
        for (auto& [root, handle] : handlesByRoot_) {
            handle->closing = true;
            askRowRemovalLocked(*handle);  // the root may be watched again before its teardown below
            if (!handle->starting) handles.push_back(handle);  // else its start's end tears it down
        }
        handlesByRoot_.clear();
        leaseToRoot_.clear();
        for (auto& [key, work] : pendingGitDiffPushWorkItems_) work->cancelled = true;
        for (auto& [key, work] : pendingBranchCheckWorkItems_) work->cancelled = true;
        pendingGitDiffPushWorkItems_.clear();
        pendingBranchCheckWorkItems_.clear();
    }
    for (const auto& handle : handles) tearDown(handle);
}

void WatcherRegistry::storeLeasesBeforeExit() {
    if (leaseStore_->writesEndWithin(ClientLeaseStore::quitGrace)) return;
    plainLog("[Watch] client watches not stored before the quit: their write did not end within " +
             std::to_string(ClientLeaseStore::quitGrace.count()) + " ms: " + deps_.userDefaultsFile.string());
}

void WatcherRegistry::refreshGitDiffPushes(const v1::Workspace& workspace) {
    std::vector<Lease> collected;
    {
        std::lock_guard guard(lock_);
        for (const auto& [root, handle] : handlesByRoot_)
            for (const auto& lease : handle->leases)
                if (lease.ownerRoom && lease.workspace.cwd() == workspace.cwd()) collected.push_back(lease);
    }
    std::set<std::string> rooms;
    for (const auto& lease : collected)
        if (rooms.insert(*lease.ownerRoom).second)
            scheduleGitDiffPush(lease.workspace, *lease.ownerRoom, lease.busDeviceId, lease.busUserId);
}

std::vector<std::string> WatcherRegistry::watchingDeviceIds(const v1::Workspace& workspace) {
    std::vector<std::pair<std::optional<std::string>, std::string>> holders;
    {
        std::lock_guard guard(lock_);
        for (const auto& [root, handle] : handlesByRoot_)
            for (const auto& lease : handle->leases)
                if (lease.workspace.cwd() == workspace.cwd() && lease.busDeviceId)
                    holders.emplace_back(lease.busUserId, *lease.busDeviceId);
    }
    // Asked outside the lock: the trusted list may still have to be read.
    std::vector<std::string> devices;
    for (const auto& [user, device] : holders)
        if (std::find(devices.begin(), devices.end(), device) == devices.end() && isTrusted(user, device))
            devices.push_back(device);
    return devices;
}

bool WatcherRegistry::isTrusted(const std::optional<std::string>& userId,
                                const std::optional<std::string>& deviceId) const {
    if (!deviceId) return true;
    return userId && isTrusted(*userId, *deviceId);
}

bool WatcherRegistry::isTrusted(const std::string& userId, const std::string& deviceId) const {
    return !deps_.deviceTrusted || deps_.deviceTrusted(userId, deviceId);
}

bool WatcherRegistry::isUnpaired(const std::string& userId, const std::string& deviceId) const {
    return !deps_.deviceUnpaired || deps_.deviceUnpaired(userId, deviceId);
}

void WatcherRegistry::endLeasesOfDevice(const std::string& deviceId, const std::string& userId) {
    std::vector<std::string> tokens;
    bool heldBack = false;
    {
        std::lock_guard guard(lock_);
        heldBack = std::erase_if(heldBackLeases_, [&](const PersistedLease& entry) {
                       return entry.busDeviceId == deviceId && ClientLeaseStore::userOfRoom(entry.ownerRoom) == userId;
                   }) > 0;
        for (const auto& [root, handle] : handlesByRoot_)
            for (const auto& lease : handle->leases)
                if (lease.isClientLease() && *lease.busDeviceId == deviceId && *lease.busUserId == userId)
                    tokens.push_back(lease.token);
    }
    for (const auto& token : tokens)
        if (removeLease(token, std::nullopt, false))
            log("info", watcherCategory, "ended client watch of a device no longer trusted",
                {{"watchId", token}, {"deviceId", deviceId}});
    if (!tokens.empty() || heldBack) persistClientLeases();
    leaseStore_->forgetDevice(deviceId, userId);
}

void WatcherRegistry::endLeasesOfDeviceSoon(const std::string& deviceId, const std::string& userId) {
    asio::post(deps_.blockingExecutor, [weak = weak_from_this(), deviceId, userId] {
        if (const auto self = weak.lock()) self->endLeasesOfDevice(deviceId, userId);
    });
}

std::optional<WatcherRegistry::StreamState> WatcherRegistry::streamState(const std::string& rootDir) {
    std::shared_ptr<platform::FileEventStream> stream;
    {
        std::lock_guard guard(lock_);
        const auto found = handlesByRoot_.find(files::standardizePath(rootDir));
        if (found != handlesByRoot_.end()) stream = found->second->stream;
    }
    if (!stream) return std::nullopt;
    return StreamState{stream->watchCount(), stream->walking()};
}

std::size_t WatcherRegistry::leasesWaitingFor(const std::string& rootDir) {
    std::lock_guard guard(lock_);
    const auto found = handlesByRoot_.find(files::standardizePath(rootDir));
    return found == handlesByRoot_.end() ? 0 : found->second->waiters.size();
}

bool WatcherRegistry::initialSyncComplete(const std::string& rootDir) {
    std::lock_guard guard(lock_);
    const auto found = handlesByRoot_.find(files::standardizePath(rootDir));
    return found != handlesByRoot_.end() && found->second->initialSyncComplete;
}

void WatcherRegistry::markInitialSyncComplete(const HandlePointer& handle) {
    std::lock_guard guard(lock_);
    handle->initialSyncComplete = true;  // nothing waits for it: leases are granted at once
}

// The watch RPCs.

asio::awaitable<bus::BusRpcReply> WatcherRegistry::watchStart(std::string payload, bus::BusRequestContext context,
                                                              std::string userId) {
    if (!context.fromDevice || context.fromDevice->empty())
        throw BrokerError::application("watch_start over the bus requires X-From-Device", BusErrorCode::invalidArgument);
    const std::string device = *context.fromDevice;
    log("info", busCategory, "watch lease bound to bus", {{"device", device}});
    const auto request = proto::decode<v1::fs::WatchStartRequest>(payload);
    const std::string ownerRoom = context.senderScopedKey(userId);
    const v1::Workspace workspace = request.workspace();
    const std::shared_ptr<host::DiskWorkRunner> runner = deps_.diskWork;
    const std::string directory = (co_await host::resolveWorkspaceCwd(*runner, workspace.cwd(), context.startBy)).string();
    const std::string path = files::resolvePath(directory, request.path(), true);
    LeaseRequest lease{path, workspace, ownerRoom, device, userId, {}, std::nullopt};
    const std::string token = co_await awaitLease(std::move(lease), context.startBy);
    v1::fs::WatchStartResponse response;
    response.set_watch_id(token);
    bus::BusRpcReply reply;
    reply.payload = response.SerializeAsString();
    co_return reply;
}

asio::awaitable<v1::fs::WatchStopResponse> WatcherRegistry::watchStop(v1::fs::WatchStopRequest request) {
    if (request.watch_id().empty())
        throw BrokerError::application("watch_id is required", BusErrorCode::invalidArgument);
    auto self = shared_from_this();
    // No bound: a release carried out late only ends a lease sooner than its expiry would.
    std::function<bool()> work = [self, token = request.watch_id()] { return self->releaseLease(token); };
    const bool stopped = co_await host::runBlockingWork(deps_.blockingExecutor, std::move(work));
    v1::fs::WatchStopResponse response;
    response.set_stopped(stopped);
    co_return response;
}

host::BusMethodTable WatcherRegistry::methodRows() {
    host::BusMethodTable rows;
    auto self = shared_from_this();
    rows.emplace("watch_start", [self](std::string payload, bus::BusRequestContext context, std::string userId) {
        return self->watchStart(std::move(payload), std::move(context), std::move(userId));
    });
    rows.emplace("watch_stop", host::BusMethodAdapter<v1::fs::WatchStopRequest, v1::fs::WatchStopResponse>::plain(
                                   [self](v1::fs::WatchStopRequest request) { return self->watchStop(std::move(request)); }));
    return rows;
}

// Persisted client leases.

void WatcherRegistry::persistClientLeases() {
    std::vector<PersistedLease> leases;
    std::vector<std::string> replacedUsers;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        generation = ++persistGeneration_;
        if (sessionUserId_) replacedUsers.push_back(*sessionUserId_);
        for (const auto& [root, handle] : handlesByRoot_)
            for (const auto& lease : handle->leases) {
                if (!lease.ownerRoom || !lease.busDeviceId || !lease.expiresAt) continue;
                std::string bytes;
                if (!lease.workspace.SerializeToString(&bytes)) continue;
                leases.push_back(PersistedLease{lease.token, handle->rootDir, std::move(bytes), *lease.ownerRoom,
                                                *lease.busDeviceId, millisecondsOf(*lease.expiresAt)});
                const std::string user = lease.busUserId.value_or(ClientLeaseStore::userOfRoom(*lease.ownerRoom));
                if (std::find(replacedUsers.begin(), replacedUsers.end(), user) == replacedUsers.end())
                    replacedUsers.push_back(user);
            }
        const std::int64_t now = millisecondsOf(Clock::now());
        std::erase_if(heldBackLeases_, [&](const PersistedLease& entry) { return now >= entry.expiresAtMs; });
        leases.insert(leases.end(), heldBackLeases_.begin(), heldBackLeases_.end());
    }
    leaseStore_->store(generation, leases, replacedUsers);
}

void WatcherRegistry::releaseLeasesOfOtherUsers(const std::string& userId) {
    std::vector<std::string> tokens;
    {
        std::lock_guard guard(lock_);
        for (const auto& [root, handle] : handlesByRoot_)
            for (const auto& lease : handle->leases)
                if (lease.isClientLease() && *lease.busUserId != userId) tokens.push_back(lease.token);
    }
    // Their stored entries stay, so the watches come back with that user's next session.
    for (const auto& token : tokens)
        if (removeLease(token, std::nullopt, false))
            log("info", watcherCategory, "released client watch of another user", {{"watchId", token}});
}

std::vector<WatcherRegistry::LeaseRequest> WatcherRegistry::leasesToRestore(
    const std::string& userId, const std::optional<std::vector<PersistedLease>>& stored) {
    {
        std::lock_guard guard(lock_);
        sessionUserId_ = userId;
        std::erase_if(heldBackLeases_, [&](const PersistedLease& entry) {
            return ClientLeaseStore::userOfRoom(entry.ownerRoom) != userId;
        });
    }
    // No file content of one user may be queued for another.
    releaseLeasesOfOtherUsers(userId);
    if (!stored) return {};
    const std::int64_t now = millisecondsOf(Clock::now());
    std::set<std::string> untrusted;
    std::vector<LeaseRequest> leases;
    std::vector<PersistedLease> heldBack;
    for (const auto& entry : *stored) {
        if (!entry.ownerRoom.starts_with(userId + ".")) continue;
        if (now >= entry.expiresAtMs) continue;
        // A root gone meanwhile is refused by the lease's own checks, within their bound.
        // A device unpaired while the host was away, or set aside when the list was read.
        if (!isTrusted(userId, entry.busDeviceId) && isUnpaired(userId, entry.busDeviceId)) {
            plainLog("[Watch] stored client watch on " + entry.rootDir + " for device " + entry.busDeviceId +
                     " dropped: the device is no longer trusted");
            untrusted.insert(entry.busDeviceId);
            continue;
        }
        // Not trusted for now (its revocation is being written, or the list is not read yet): kept
        // stored, not restored; its unpair, once written, forgets it.
        if (!isTrusted(userId, entry.busDeviceId)) {
            plainLog("[Watch] stored client watch on " + entry.rootDir + " for device " + entry.busDeviceId +
                     " kept stored: the device is not trusted now");
            heldBack.push_back(entry);
            continue;
        }
        v1::Workspace workspace;
        try {
            workspace = proto::decode<v1::Workspace>(entry.workspaceData);
        } catch (const std::exception&) {
            continue;
        }
        leases.push_back(LeaseRequest{entry.rootDir, std::move(workspace), entry.ownerRoom, entry.busDeviceId, userId,
                                      entry.token, Clock::time_point(std::chrono::milliseconds(entry.expiresAtMs))});
    }
    {
        std::lock_guard guard(lock_);
        heldBackLeases_ = std::move(heldBack);
    }
    for (const auto& device : untrusted) leaseStore_->forgetDevice(device, userId);
    return leases;
}

void WatcherRegistry::noteRestored(const LeaseRequest& lease, const std::exception_ptr& failure) const {
    if (!failure) {
        plainLog("[Watch] restored client watch on " + lease.path + " for device " + lease.busDeviceId.value_or(""));
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        plainLog("[Watch] restoring client watch on " + lease.path + " failed: " + error.what());
    }
}

void WatcherRegistry::restoreClientLeases(const std::string& userId) {
    for (const auto& lease : leasesToRestore(userId, leaseStore_->load())) {
        std::exception_ptr failure;
        try {
            acquireLease(lease.path, lease.workspace, lease.ownerRoom, lease.busDeviceId, lease.busUserId, lease.token,
                         lease.expiresAt);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        noteRestored(lease, failure);
    }
}

asio::awaitable<void> WatcherRegistry::restoreAwaitingLeases(std::shared_ptr<WatcherRegistry> self, std::string userId) {
    std::vector<LeaseRequest> leases;
    try {
        // Read on the file's lane within its bound: no pool thread waits for the writes before it.
        auto reading = self->leaseStore_->awaitLoad();
        auto stored = co_await std::move(reading);
        std::function<std::vector<LeaseRequest>()> collect = [self, userId, stored = std::move(stored)] {
            return self->leasesToRestore(userId, stored);
        };
        leases = co_await host::runBlockingWork(self->deps_.blockingExecutor, std::move(collect));
    } catch (const std::exception& error) {
        self->plainLog(std::string("[Watch] restoring client watches failed: ") + error.what());
        co_return;
    }
    for (auto& lease : leases) {
        std::exception_ptr failure;
        try {
            co_await self->awaitLease(lease);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        self->noteRestored(lease, failure);
    }
}

void WatcherRegistry::restoreClientLeasesSoon(const std::string& userId) {
    asio::co_spawn(deps_.ioExecutor, restoreAwaitingLeases(shared_from_this(), userId), asio::detached);
}

}  // namespace tamzil::watchers
