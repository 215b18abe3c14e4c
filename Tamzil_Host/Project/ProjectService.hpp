// ProjectService: the project bus family (list, routes, detect_icon, stats) and the project list's rules.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "Tamzil_Host/Project/ProjectStatsScanner.hpp"
#include "tamzil/v1/project/project.pb.h"
#include "tamzil/v1/system/system.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::host {
class DiskWorkRunner;
class RemoteLogger;
}

namespace tamzil::project {

class ProjectService : public std::enable_shared_from_this<ProjectService> {
public:
    using ListeningPorts = std::vector<v1::system::ListeningPort>;
    using ListeningPortSource = std::function<boost::asio::awaitable<ListeningPorts>()>;

    // The list waits this long for the listening ports, then answers without them: reading them
    // is disk work (/proc), and disk work is bounded wherever it runs.
    static constexpr std::chrono::seconds listeningPortsBound{10};
    static constexpr const char* listeningPortsWaitName = "listening ports bound";
    static constexpr const char* listeningPortsLateText = "no answer within the bound";

    // blockingPool: where walks and file reads run, never an I/O thread.
    // listeningPorts: the host's listening TCP sockets (read from /proc on diskWork by default).
    // diskWork: where the rows' workspace check (a stat) runs within its bound; one of its own when none is given.
    static std::shared_ptr<ProjectService> create(boost::asio::any_io_executor blockingPool, host::RemoteLogger& logger,
                                                  ListeningPortSource listeningPorts = {},
                                                  std::function<ProjectStatsScanner::Clock::time_point()> now =
                                                      &ProjectStatsScanner::Clock::now,
                                                  std::shared_ptr<host::DiskWorkRunner> diskWork = nullptr);

    // The family's four methods; built once, each row through the generic adapter.
    const host::BusMethodTable& methodTable() const { return table_; }

    // startBy: past it (the request's queue bound) no walk begins; the budget's refusal instead.
    using StartBy = std::optional<platform::TimerClock::time_point>;
    boost::asio::awaitable<v1::project::ListResponse> list(v1::project::ListRequest request, StartBy startBy = std::nullopt);
    boost::asio::awaitable<v1::project::RoutesResponse> routes(v1::project::RoutesRequest request,
                                                               StartBy startBy = std::nullopt);
    boost::asio::awaitable<v1::project::DetectIconResponse> detectIcon(v1::project::DetectIconRequest request,
                                                                       StartBy startBy = std::nullopt);
    boost::asio::awaitable<v1::project::StatsResponse> stats(v1::project::StatsRequest request,
                                                             StartBy startBy = std::nullopt);
    ProjectStatsScanner& statsScanner() { return stats_; }

    // The list's steps, open for tests.
    static std::vector<v1::project::Project> collectProjects(const std::string& root);
    static std::optional<nlohmann::json> readPortlessConfig(const std::string& directory);
    static std::vector<std::string> detectFrameworks(const nlohmann::json& dependencies);
    // "Next.js" when listed, else "Hono" when listed, else the first, else empty.
    static std::string primaryFramework(const std::vector<std::string>& frameworks);
    static std::string portlessName(const std::string& projectDirectory, const std::string& relativeDirectory,
                                    const nlohmann::json& manifest, const nlohmann::json& dependencies,
                                    const std::optional<nlohmann::json>& rootConfig);
    static std::optional<std::string> portlessNameValue(const nlohmann::json& value);
    static std::map<std::string, std::string> stringScripts(const nlohmann::json& manifest);
    static std::optional<std::string> portlessNameFromScripts(const std::map<std::string, std::string>& scripts);
    static std::string normalizePortlessHost(std::string_view name);
    static void attachListeningPorts(std::vector<v1::project::Project>& projects, const std::string& root,
                                     const ListeningPorts& ports);

    // The routes and icon answers for a resolved workspace root (blocking).
    static v1::project::RoutesResponse routesIn(const std::string& root, const v1::project::RoutesRequest& request);
    static v1::project::DetectIconResponse detectIconIn(const std::string& root,
                                                        const v1::project::DetectIconRequest& request);

private:
    ProjectService(boost::asio::any_io_executor blockingPool, host::RemoteLogger& logger,
                   ListeningPortSource listeningPorts, std::function<ProjectStatsScanner::Clock::time_point()> now,
                   std::shared_ptr<host::DiskWorkRunner> diskWork);
    void buildTable();
    // The request's workspace folder, checked on the disk-work runner.
    boost::asio::awaitable<std::string> workspaceRoot(std::string cwd, StartBy startBy) const;
    // The host's listening ports, or none (logged) when they fail or pass listeningPortsBound.
    boost::asio::awaitable<ListeningPorts> boundedListeningPorts();

    boost::asio::any_io_executor pool_;
    host::RemoteLogger& logger_;
    ListeningPortSource listeningPorts_;
    std::shared_ptr<host::DiskWorkRunner> diskWork_;
    ProjectStatsScanner stats_;
    host::BusMethodTable table_;
};

}  // namespace tamzil::project
