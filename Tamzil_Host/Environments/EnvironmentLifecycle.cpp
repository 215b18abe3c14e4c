// The environment lifecycle actor: every state change runs on its strand, without suspending.
#include "Tamzil_Host/Environments/EnvironmentLifecycle.hpp"

#include "Tamzil_Host/Processes/BlockingWork.hpp"

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Environments/EnvironmentManifest.hpp"
#include "Tamzil_Host/Environments/EnvironmentService.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tamzil::host {

namespace asio = boost::asio;
namespace env = v1::environment;

namespace {

std::string joinedSorted(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
    return text;
}

// Runs work on the strand and comes back to the caller's executor with its result or error;
// work that reaches the strand past startBy is refused, never run.
template <class Work>
auto onStrand(asio::strand<asio::any_io_executor>& strand, Work work, host::WorkStartBy startBy = std::nullopt)
    -> asio::awaitable<decltype(work())> {
    using Result = decltype(work());
    const auto home = co_await asio::this_coro::executor;
    co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
        host::refuseWhenLate(startBy);
        result.emplace(work());
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::dispatch(asio::bind_executor(home, asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

}  // namespace

void EnvironmentLifecycle::Task::cancel() {
    *cancelled = true;
    timer->cancel();
}

std::shared_ptr<EnvironmentLifecycle> EnvironmentLifecycle::make(Dependencies dependencies) {
    return std::shared_ptr<EnvironmentLifecycle>(new EnvironmentLifecycle(std::move(dependencies)));
}

EnvironmentLifecycle::EnvironmentLifecycle(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      strand_(asio::make_strand(dependencies_.blockingExecutor ? dependencies_.blockingExecutor : dependencies_.executor)) {}

void EnvironmentLifecycle::attach(std::weak_ptr<EnvironmentService> service) {
    service_ = std::move(service);
}

EnvironmentLifecycle::Task EnvironmentLifecycle::newTask(const char* name) {
    return {std::make_shared<platform::Timer>(strand_, name), std::make_shared<bool>(false)};
}

std::int64_t EnvironmentLifecycle::nowMs() const {
    const auto now = dependencies_.clock ? dependencies_.clock() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

asio::awaitable<EnvironmentLifecycle::Status> EnvironmentLifecycle::acquire(std::string key, v1::Workspace workspace,
                                                                           std::string userId, std::string leaseId,
                                                                           std::optional<std::string> fromDevice, StartBy startBy) {
    auto work = [self = shared_from_this(), key, workspace, userId, leaseId, device = fromDevice.value_or("")] {
        return self->acquireNow(key, workspace, userId, leaseId, device);
    };
    return onStrand(strand_, std::move(work), startBy);
}

asio::awaitable<EnvironmentLifecycle::Status> EnvironmentLifecycle::release(std::string key, v1::Workspace workspace,
                                                                           std::string userId, std::string leaseId,
                                                                           std::optional<std::string> fromDevice, StartBy startBy) {
    auto work = [self = shared_from_this(), key, workspace, userId, leaseId, device = fromDevice.value_or("")] {
        return self->releaseNow(key, workspace, userId, leaseId, device);
    };
    return onStrand(strand_, std::move(work), startBy);
}

asio::awaitable<EnvironmentLifecycle::Status> EnvironmentLifecycle::status(std::string key, v1::Workspace workspace,
                                                                          std::string userId, StartBy startBy) {
    auto work = [self = shared_from_this(), key, workspace, userId] {
        self->fetchOrCreate(key, workspace, userId);
        return self->snapshot(key, std::nullopt);
    };
    return onStrand(strand_, std::move(work), startBy);
}

asio::awaitable<EnvironmentLifecycle::Status> EnvironmentLifecycle::stopAll(std::string key, v1::Workspace workspace,
                                                                           std::string userId, StartBy startBy) {
    auto work = [self = shared_from_this(), key, workspace, userId] { return self->stopAllNow(key, workspace, userId); };
    return onStrand(strand_, std::move(work), startBy);
}

asio::awaitable<void> EnvironmentLifecycle::notifyChanged(std::string key) {
    auto operation = onStrand(strand_, [self = shared_from_this(), key] {
        if (self->states_.count(key) != 0) self->publishChange(key);
        return true;
    });
    co_await std::move(operation);
}

EnvironmentLifecycle::WorkspaceState& EnvironmentLifecycle::fetchOrCreate(const std::string& key, const v1::Workspace& workspace,
                                                                          const std::string& userId) {
    auto& state = states_[key];
    state.workspace = workspace;
    state.userId = userId;
    return state;
}

EnvironmentLifecycle::Status EnvironmentLifecycle::acquireNow(const std::string& key, const v1::Workspace& workspace,
                                                              const std::string& userId, const std::string& leaseId,
                                                              const std::string& fromDevice) {
    auto& state = fetchOrCreate(key, workspace, userId);
    const bool countdownArmed = state.shutdownDeadlineMs != 0;
    bool changed = false;
    if (leaseId.empty()) {
        if (state.killed) {
            state.killed = false;
            state.revoked.clear();
            changed = true;
        }
    } else {
        if (state.revoked.count(leaseId) != 0)
            throw BrokerError::application("lease_not_found", bus::BusErrorCode::notFound);
        if (state.killed) {
            state.killed = false;
            state.revoked.clear();
            changed = true;
        }
        const auto held = state.leases.find(leaseId);
        if (held != state.leases.end()) {
            if (held->second.fromDevice != fromDevice)
                throw BrokerError::application("lease belongs to another device", bus::BusErrorCode::permission);
            held->second.lastSeenMs = nowMs();
        } else {
            state.leases[leaseId] = Lease{nowMs(), fromDevice};
            changed = true;
        }
    }
    if (countdownArmed) {
        state.shutdownDeadlineMs = 0;
        if (state.countdown) state.countdown->cancel();
        state.countdown.reset();
        dependencies_.logger.log("info", "environment", "countdown cancelled — demand returned", {{"root", key}});
        changed = true;
    }
    const auto mtime = EnvironmentManifest::modifiedMs(key);
    const bool cacheFresh = !leaseId.empty() && !changed && state.revision == state.reconcileRevision &&
                            mtime == state.reconcileMtimeMs &&
                            nowMs() - state.reconciledAtMs < dependencies_.timing.cacheLifetime.count();
    ensureSweep(key);
    if (cacheFresh) return snapshot(key, state.cachedServices);

    const auto service = service_.lock();
    if (service) {
        if (auto services = service->readManifest(key))
            asio::co_spawn(service->executor(), service->reconcileIfTrusted(key, std::move(*services), workspace), asio::detached);
    }
    if (changed) publishChange(key);
    auto status = snapshot(key, std::nullopt);
    auto& current = states_[key];
    current.reconcileRevision = current.revision;
    current.reconcileMtimeMs = mtime;
    current.reconciledAtMs = nowMs();
    current.cachedServices.assign(status.services().begin(), status.services().end());
    return status;
}

EnvironmentLifecycle::Status EnvironmentLifecycle::releaseNow(const std::string& key, const v1::Workspace& workspace,
                                                              const std::string& userId, const std::string& leaseId,
                                                              const std::string& fromDevice) {
    if (states_.count(key) == 0) return snapshot(key, std::nullopt);
    auto& state = fetchOrCreate(key, workspace, userId);
    const auto held = state.leases.find(leaseId);
    if (!leaseId.empty() && held != state.leases.end() && held->second.fromDevice == fromDevice) {
        state.leases.erase(held);
        if (!state.leases.empty()) publishChange(key);
        else demandEnded(key);
    }
    return snapshot(key, std::nullopt);
}

EnvironmentLifecycle::Status EnvironmentLifecycle::stopAllNow(const std::string& key, const v1::Workspace& workspace,
                                                              const std::string& userId) {
    auto& state = fetchOrCreate(key, workspace, userId);
    for (const auto& [id, lease] : state.leases) state.revoked.insert(id);
    state.leases.clear();
    state.killed = true;
    state.shutdownDeadlineMs = 0;
    if (state.countdown) state.countdown->cancel();
    if (state.sweep) state.sweep->cancel();
    state.countdown.reset();
    state.sweep.reset();
    dependencies_.logger.log("info", "environment", "stop_all — killing managed services", {{"root", key}});
    if (const auto service = service_.lock()) service->stopManaged(key, std::nullopt);
    publishChange(key);
    return snapshot(key, std::nullopt);
}

void EnvironmentLifecycle::demandEnded(const std::string& key) {
    const auto service = service_.lock();
    if (states_.count(key) == 0 || !service) return;
    const auto policies = service->idleStopPolicies(key);
    const auto running = service->runningManagedNames(key);
    std::set<std::string> stopNow, rest;
    for (const auto& name : running) {
        if (policies.now.count(name) != 0) stopNow.insert(name);
        else if (policies.never.count(name) == 0) rest.insert(name);
    }
    if (!stopNow.empty()) {
        dependencies_.logger.log("info", "environment", "idleStop=now — stopping without grace",
                                 {{"root", key}, {"services", joinedSorted(stopNow)}});
        service->stopManaged(key, stopNow);
    }
    if (!rest.empty()) {
        auto& state = states_[key];
        const auto deadline = nowMs() + dependencies_.timing.idleCountdown.count();
        if (state.countdown) state.countdown->cancel();
        auto task = newTask("environment idle countdown");
        state.countdown = task;
        state.shutdownDeadlineMs = deadline;
        asio::co_spawn(strand_, runCountdown(weak_from_this(), key, deadline, task), asio::detached);
        dependencies_.logger.log("info", "environment", "countdown armed", {{"root", key}, {"deadlineMs", deadline}});
        publishChange(key);
    } else if (!stopNow.empty()) {
        publishChange(key);
    }
}

asio::awaitable<void> EnvironmentLifecycle::runCountdown(std::weak_ptr<EnvironmentLifecycle> self, std::string key,
                                                        std::int64_t deadline, Task task) {
    while (!*task.cancelled) {
        const auto lifecycle = self.lock();
        if (!lifecycle) co_return;
        const auto remaining = deadline - lifecycle->nowMs();
        if (remaining <= 0) break;
        const auto slice = std::min<std::int64_t>(remaining, lifecycle->dependencies_.timing.countdownSlice.count());
        task.timer->expires_after(std::chrono::milliseconds(slice));
        boost::system::error_code ignored;
        co_await task.timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (*task.cancelled) co_return;
    if (const auto lifecycle = self.lock()) lifecycle->countdownExpired(key, deadline);
}

void EnvironmentLifecycle::countdownExpired(const std::string& key, std::int64_t deadline) {
    const auto found = states_.find(key);
    if (found == states_.end()) return;
    auto& state = found->second;
    if (state.shutdownDeadlineMs != deadline || !state.leases.empty() || state.killed || nowMs() < deadline) return;
    state.shutdownDeadlineMs = 0;
    state.countdown.reset();
    const auto service = service_.lock();
    if (!service) return;
    const auto policies = service->idleStopPolicies(key);
    std::set<std::string> stopping;
    for (const auto& name : service->runningManagedNames(key))
        if (policies.never.count(name) == 0) stopping.insert(name);
    dependencies_.logger.log("info", "environment", "countdown expired — stopping managed services",
                             {{"root", key}, {"stopping", stopping.size()}, {"exempt", policies.never.size()}});
    service->stopManaged(key, stopping);
    publishChange(key);
}

void EnvironmentLifecycle::ensureSweep(const std::string& key) {
    const auto found = states_.find(key);
    if (found == states_.end() || found->second.sweep || found->second.leases.empty()) return;
    auto task = newTask("environment lease sweep");
    found->second.sweep = task;
    asio::co_spawn(strand_, runSweep(weak_from_this(), key, task), asio::detached);
}

asio::awaitable<void> EnvironmentLifecycle::runSweep(std::weak_ptr<EnvironmentLifecycle> self, std::string key, Task task) {
    while (!*task.cancelled) {
        {
            const auto lifecycle = self.lock();
            if (!lifecycle) co_return;
            task.timer->expires_after(lifecycle->dependencies_.timing.sweepInterval);
        }
        boost::system::error_code ignored;
        co_await task.timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (*task.cancelled) co_return;
        const auto lifecycle = self.lock();
        if (!lifecycle || lifecycle->sweepStaleLeases(key)) co_return;
    }
}

bool EnvironmentLifecycle::sweepStaleLeases(const std::string& key) {
    const auto found = states_.find(key);
    if (found == states_.end()) return true;
    auto& state = found->second;
    const auto cutoff = nowMs() - dependencies_.timing.leaseLifetime.count();
    std::size_t removed = 0;
    for (auto lease = state.leases.begin(); lease != state.leases.end();) {
        if (lease->second.lastSeenMs < cutoff) {
            lease = state.leases.erase(lease);
            ++removed;
        } else {
            ++lease;
        }
    }
    const bool none = state.leases.empty();
    if (none) state.sweep.reset();
    if (removed > 0) {
        dependencies_.logger.log("info", "environment", "swept stale leases", {{"root", key}, {"count", removed}});
        if (!none) publishChange(key);
        else demandEnded(key);
    }
    return none;
}

EnvironmentLifecycle::Status EnvironmentLifecycle::snapshot(const std::string& key,
                                                            const std::optional<std::vector<env::ServiceStatus>>& services) {
    Status status;
    std::vector<env::ServiceStatus> listed;
    if (services) listed = *services;
    else if (const auto service = service_.lock()) listed = service->serviceStatuses(key);
    for (auto& entry : listed) *status.add_services() = std::move(entry);
    const auto found = states_.find(key);
    if (found != states_.end()) {
        status.set_shutdown_deadline_ms(found->second.shutdownDeadlineMs);
        status.set_demand_count(static_cast<std::int32_t>(found->second.leases.size()));
        status.set_revision(found->second.revision);
    }
    status.set_server_now_ms(nowMs());
    return status;
}

void EnvironmentLifecycle::publishChange(const std::string& key) {
    const auto found = states_.find(key);
    if (found == states_.end()) return;
    auto& state = found->second;
    ++state.revision;
    const auto status = snapshot(key, std::nullopt);
    if (state.userId.empty() || state.workspace.cwd().empty()) return;
    const auto digest = bus::BusSubjects::digestKey(dependencies_.hostDeviceId, state.workspace.cwd());
    const auto subject = bus::BusSubjects::workspaceEvent(state.userId, digest, "environment.status");
    asio::co_spawn(dependencies_.executor, publishStatus(dependencies_.publishing, state.userId, subject, status), asio::detached);
}

asio::awaitable<void> EnvironmentLifecycle::publishStatus(std::shared_ptr<BusPublishing> publishing, std::string userId,
                                                          std::string subject, Status status) {
    std::string payload;
    if (!status.SerializeToString(&payload)) co_return;
    co_await publishing->publishStream(std::move(userId), std::move(subject), std::move(payload), BusHeaders());
}

}  // namespace tamzil::host
