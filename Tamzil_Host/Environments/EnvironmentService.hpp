// Managed workspace services and the "environment" bus family: reconcile, start in terminals, stop, boot reaping.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "Tamzil_Host/Environments/EnvironmentLifecycle.hpp"
#include "Tamzil_Host/Environments/EnvironmentManifest.hpp"
#include "Tamzil_Host/Environments/ManagedServiceRecords.hpp"
#include "Tamzil_Host/Environments/ManifestTrust.hpp"
#include "Tamzil_Host/Environments/ServiceTargets.hpp"
#include "Tamzil_Host/Processes/ProcessTableScan.hpp"
#include "Tamzil_Host/Terminals/TerminalManager.hpp"
#include "tamzil/v1/environment/environment.pb.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamzil::host {

class EnvironmentService : public std::enable_shared_from_this<EnvironmentService> {
public:
    static constexpr std::int64_t bootingGraceMs = 30'000;
    static constexpr std::int64_t probeTimeoutMs = 1'000;

    struct Dependencies {
        boost::asio::any_io_executor executor;
        std::shared_ptr<TerminalManager> terminals;
        std::shared_ptr<ManagedServiceRecords> records;
        std::shared_ptr<ManifestTrust> trust;
        std::shared_ptr<EnvironmentLifecycle> lifecycle;
        RemoteLogger& logger;
        DiagnosticPrinter print;  // the "[Env] ..." lines; plainPrinter() when empty
        // Where the family's workspace check (a stat) runs within its bound; one of its own when none is given.
        std::shared_ptr<DiskWorkRunner> diskWork;
        // The bound of each process's look-up in the stops' scans of the process table.
        ProcessTableScan::Limits processScan;
    };

    // Writes each "[Env] ..." line to the system log as it stands, without the
    // structured logger's category prefix; the journal's "environment"
    // category when no handle is given.
    static DiagnosticPrinter plainPrinter(std::shared_ptr<platform::SystemLogHandle> handle = {});

    // Registers itself with the lifecycle and as the records' exit listener.
    static std::shared_ptr<EnvironmentService> make(Dependencies dependencies);
    // The terminal registry's hooks into the records (the registry is made first).
    static TerminalSessionRegistry::Hooks terminalHooks(const std::shared_ptr<ManagedServiceRecords>& records);

    // At launch: ends the process trees of this user's processes that carry a
    // managed id (beginning with the prefix) but not this run's host instance
    // id, nor the id of another host that still runs (its mark is held).
    // Returns the number reaped. An empty printer is plainPrinter(). It waits on the
    // scan's look-ups (each within its bound; a process whose entries do not answer is
    // passed over and said) and on the marks' files: never on an I/O thread or the main
    // executor (the host runs it on its blocking pool and goes on with its start).
    static int bootReconcile(const DiagnosticPrinter& print, RemoteLogger& logger,
                             const std::string& managedIdPrefix = "environment:",
                             ProcessTableScan::Limits scanLimits = {});

    const BusMethodTable& methodTable();

    boost::asio::awaitable<v1::environment::UpResponse> up(v1::environment::UpRequest request, bus::BusRequestContext context,
                                                           std::string userId);
    boost::asio::awaitable<v1::environment::StopResponse> stop(v1::environment::StopRequest request,
                                                               bus::BusRequestContext context, std::string userId);
    // Past startBy (the request's queue bound) status and stopAll reach the lifecycle's strand
    // only to be refused with the budget's text, as up and stop do with their context's.
    boost::asio::awaitable<v1::environment::StatusResponse> status(v1::environment::StatusRequest request, std::string userId,
                                                                   EnvironmentLifecycle::StartBy startBy = std::nullopt);
    boost::asio::awaitable<v1::environment::StopServiceResponse> stopService(v1::environment::StopServiceRequest request,
                                                                             std::string userId);
    boost::asio::awaitable<v1::environment::StopAllResponse> stopAll(v1::environment::StopAllRequest request,
                                                                     std::string userId,
                                                                     EnvironmentLifecycle::StartBy startBy = std::nullopt);

    // The managed services themselves.
    void startManifestServices(const std::vector<nlohmann::json>& services, const std::string& root, const v1::Workspace& workspace);
    // Resolves a service's target (reading the portless files in bounded steps), then checks it.
    boost::asio::awaitable<void> resolveAndCheckService(std::string name, std::string target,
                                                        std::optional<std::string> command, std::string root,
                                                        v1::Workspace workspace);
    boost::asio::awaitable<void> checkService(std::optional<ProbeAddress> address, std::string name, std::string target,
                                              std::optional<std::string> command, std::string root, v1::Workspace workspace);
    boost::asio::awaitable<void> ensureServiceStarted(std::string root, std::string name, std::string command,
                                                      v1::Workspace workspace);
    boost::asio::awaitable<std::string> startManagedService(v1::Workspace workspace, std::string name, std::string command,
                                                            std::string managedId);
    boost::asio::awaitable<void> reconcileIfTrusted(std::string root, std::vector<nlohmann::json> services,
                                                    v1::Workspace workspace);
    std::vector<v1::environment::ServiceStatus> serviceStatuses(const std::string& root);
    // Closes the services' sessions and ends every process of this user that carries one of
    // their managed ids; the scan waits on each process's look-up within its bound, so it runs
    // where waiting is allowed (the lifecycle's strand on the blocking pool), never on an I/O thread.
    void stopManaged(const std::string& root, const std::optional<std::set<std::string>>& names);

    std::optional<std::vector<nlohmann::json>> readManifest(const std::string& root);
    EnvironmentManifest::IdleStopPolicies idleStopPolicies(const std::string& root);
    std::set<std::string> runningManagedNames(const std::string& root) const;
    const boost::asio::any_io_executor& executor() const { return dependencies_.executor; }

    // value in single quotes, each ' written as '\''
    static std::string shellQuoted(const std::string& value);

private:
    explicit EnvironmentService(Dependencies dependencies);
    void managedSessionExited(const std::string& managedId, const StartedService& service);
    boost::asio::awaitable<std::pair<std::string, v1::Workspace>> resolveWorkspace(const v1::Workspace* workspace,
                                                                                   WorkStartBy startBy = std::nullopt) const;

    Dependencies dependencies_;
    std::optional<BusMethodTable> table_;
};

}  // namespace tamzil::host
