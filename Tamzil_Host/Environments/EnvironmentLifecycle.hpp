// Per-workspace demand for managed services: leases, the idle countdown, the stale-lease sweep and status events.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "tamzil/v1/environment/environment.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamzil::host {

class EnvironmentService;

class EnvironmentLifecycle : public std::enable_shared_from_this<EnvironmentLifecycle> {
public:
    struct Timing {
        std::chrono::milliseconds idleCountdown{180'000};
        std::chrono::milliseconds countdownSlice{30'000};
        std::chrono::milliseconds sweepInterval{30'000};
        std::chrono::milliseconds leaseLifetime{90'000};
        std::chrono::milliseconds cacheLifetime{300'000};
    };

    struct Dependencies {
        boost::asio::any_io_executor executor;
        std::shared_ptr<BusPublishing> publishing;
        RemoteLogger& logger;
        std::string hostDeviceId;
        Timing timing;
        // Where the strand runs: its work reads environment.json and walks the process
        // table, so the host gives a blocking pool's executor; empty means `executor`.
        boost::asio::any_io_executor blockingExecutor;
        // The wall clock leases and the countdown are measured on (a machine's sleep counts);
        // empty means the system clock.
        std::function<std::chrono::system_clock::time_point()> clock;
    };

    static std::shared_ptr<EnvironmentLifecycle> make(Dependencies dependencies);
    // The service whose manifest, records and stops the lifecycle drives.
    void attach(std::weak_ptr<EnvironmentService> service);

    using Status = v1::environment::EnvironmentStatus;
    // Throws BrokerError "lease_not_found" (notFound) or "lease belongs to another device" (permission).
    // Reaching the strand past startBy (the request's queue bound), the lease is not touched:
    // the budget's refusal is thrown instead.
    using StartBy = std::optional<platform::TimerClock::time_point>;
    boost::asio::awaitable<Status> acquire(std::string key, v1::Workspace workspace, std::string userId, std::string leaseId,
                                           std::optional<std::string> fromDevice, StartBy startBy = std::nullopt);
    boost::asio::awaitable<Status> release(std::string key, v1::Workspace workspace, std::string userId, std::string leaseId,
                                           std::optional<std::string> fromDevice, StartBy startBy = std::nullopt);
    boost::asio::awaitable<Status> status(std::string key, v1::Workspace workspace, std::string userId,
                                          StartBy startBy = std::nullopt);
    boost::asio::awaitable<Status> stopAll(std::string key, v1::Workspace workspace, std::string userId,
                                           StartBy startBy = std::nullopt);
    // Publishes a change when the workspace has state.
    boost::asio::awaitable<void> notifyChanged(std::string key);

private:
    struct Lease {
        std::int64_t lastSeenMs = 0;
        std::string fromDevice;
    };
    // A running countdown or sweep: cancelled by its flag, woken by its timer.
    struct Task {
        std::shared_ptr<platform::Timer> timer;
        std::shared_ptr<bool> cancelled;
        void cancel();
    };
    struct WorkspaceState {
        v1::Workspace workspace;
        std::string userId;
        std::map<std::string, Lease> leases;
        std::set<std::string> revoked;
        bool killed = false;
        std::int64_t shutdownDeadlineMs = 0;
        std::int64_t revision = 0;
        std::optional<Task> countdown;
        std::optional<Task> sweep;
        std::int64_t reconcileRevision = -1;
        std::int64_t reconcileMtimeMs = 0;
        std::int64_t reconciledAtMs = 0;
        std::vector<v1::environment::ServiceStatus> cachedServices;
    };

    explicit EnvironmentLifecycle(Dependencies dependencies);

    // These run on the strand.
    WorkspaceState& fetchOrCreate(const std::string& key, const v1::Workspace& workspace, const std::string& userId);
    Status acquireNow(const std::string& key, const v1::Workspace& workspace, const std::string& userId,
                      const std::string& leaseId, const std::string& fromDevice);
    Status releaseNow(const std::string& key, const v1::Workspace& workspace, const std::string& userId,
                      const std::string& leaseId, const std::string& fromDevice);
    Status stopAllNow(const std::string& key, const v1::Workspace& workspace, const std::string& userId);
    void demandEnded(const std::string& key);
    void countdownExpired(const std::string& key, std::int64_t deadline);
    void ensureSweep(const std::string& key);
    bool sweepStaleLeases(const std::string& key);
    Status snapshot(const std::string& key, const std::optional<std::vector<v1::environment::ServiceStatus>>& services);
    void publishChange(const std::string& key);
    Task newTask(const char* name);
    std::int64_t nowMs() const;

    static boost::asio::awaitable<void> runCountdown(std::weak_ptr<EnvironmentLifecycle> self, std::string key,
                                                     std::int64_t deadline, Task task);
    static boost::asio::awaitable<void> runSweep(std::weak_ptr<EnvironmentLifecycle> self, std::string key, Task task);
    static boost::asio::awaitable<void> publishStatus(std::shared_ptr<BusPublishing> publishing, std::string userId,
                                                      std::string subject, Status status);

    Dependencies dependencies_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::weak_ptr<EnvironmentService> service_;
    std::map<std::string, WorkspaceState> states_;
};

}  // namespace tamzil::host
