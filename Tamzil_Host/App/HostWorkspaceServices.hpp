// The services behind the workspace families (files, search, git, project, terminals,
// command runs, environments) and the usage reports, made once for the process.
#pragma once

#include "Tamzil_Host/Agents/Runs/AgentRunServices.hpp"
#include "Tamzil_Host/HostBus/HostBus.hpp"
#include "Tamzil_Host/HostBus/HostServiceFamilies.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::identity {
class AuthService;
class TrustedDevices;
}  // namespace tamzil::identity

namespace tamzil::files {
class FileMirror;
class FileService;
}  // namespace tamzil::files

namespace tamzil::git {
class GitCredentialCache;
class GitService;
}  // namespace tamzil::git

namespace tamzil::project {
class ProjectService;
class SearchService;
}  // namespace tamzil::project

namespace tamzil::agents {
class AgentCredentialsService;
class AgentDetection;
class AgentUsageService;
class AgentsService;
}  // namespace tamzil::agents

namespace tamzil::ai {
class AiService;
}

namespace tamzil::transcripts {
class AgentTranscriptUsageService;
class AgentUsageReportPublisher;
}  // namespace tamzil::transcripts

namespace tamzil::watchers {
class WatcherRegistry;
}

namespace tamzil::host {
class AppBuildFamilies;
class DiskWorkRunner;
class EnvironmentService;
class ExecService;
class SimulatorDeviceCalls;
class SimulatorService;
class TerminalManager;
class TerminalSessionRegistry;
}  // namespace tamzil::host

namespace tamzil::app {

class LateBusPublishing;

class HostWorkspaceServices {
public:
    struct Dependencies {
        boost::asio::any_io_executor executor;
        std::shared_ptr<identity::AuthService> auth;
        identity::TrustedDevices* trusted = nullptr;
        // The bus session's user, none without a session.
        std::function<std::optional<std::string>()> activeUserId;
        // Where the simulator family calls its device (required); outlives these services,
        // which end it at exit and before they go.
        host::SimulatorDeviceCalls* simulatorDeviceCalls = nullptr;
    };

    // Ends the device calls within the exit's bound. One still waiting then ends the process
    // at once: what it would return into is about to go.
    static void endSimulatorDeviceCalls(host::SimulatorDeviceCalls& calls);

    explicit HostWorkspaceServices(Dependencies dependencies);
    ~HostWorkspaceServices();
    HostWorkspaceServices(const HostWorkspaceServices&) = delete;
    HostWorkspaceServices& operator=(const HostWorkspaceServices&) = delete;

    // Fills the workspace fields of the family registration.
    void addFamilies(host::HostFamilyServices& services) const;
    // The bus session's hooks and fingerprint that these services serve.
    void addBusDependencies(host::HostBus::Dependencies& dependencies) const;
    // The agents' detection, credentials and usage windows, for the agent family's rows.
    const std::shared_ptr<agents::AgentDetection>& agentDetection() const { return agentDetection_; }
    const std::shared_ptr<agents::AgentCredentialsService>& agentCredentials() const { return agentCredentials_; }
    // The disk-work runner these services share, for the families made beside them and the launch's own steps.
    const std::shared_ptr<host::DiskWorkRunner>& diskWork() const { return diskWork_; }
    const std::shared_ptr<agents::AgentUsageService>& agentUsage() const { return agentUsage_; }
    // The mirror of watched files, which Cursor's file writes also fill.
    const std::shared_ptr<files::FileMirror>& fileMirror() const { return mirror_; }
    // The xcode and android families with the install downloads the preview routes serve.
    const std::shared_ptr<host::AppBuildFamilies>& appBuilds() const { return appBuilds_; }
    // The session sends for the services from now on.
    void attachBus(const std::shared_ptr<host::HostBus>& bus);

    // A device's trust ended: its watch leases (and their stored copies), its terminal output
    // bindings, its simulator screens, the build logs streaming to it and its generations
    // end at once; returns without waiting for them.
    void endFeedsOfDevice(const std::string& deviceId, const std::string& userId) const;

    // The watch leases of agent turns, taken on the file watchers.
    void addAgentRunServices(agents::AgentRunServices& services);

    // Launch: reaps the managed services an earlier host left running, on the blocking pool;
    // returns when it is done or, at the latest, after reapWaitBound.
    static constexpr std::chrono::milliseconds reapWaitBound{5'000};
    void reapOrphanedServices();
    // Launch: starts the git credential refresh loop, not waited for.
    void startCredentialRefresh() const;
    // Exit: closes the file mirror's database.
    void closeFileMirror() const;
    // Exit: stops every file watcher (their mirror rows go with them), then waits for the last
    // list of client watches to be stored, within its grace.
    void stopFileWatchers() const;
    // Exit: closes every terminal session and its process tree.
    void closeTerminals() const;
    // Exit: ends every exec run's process group (a started `sleep 300` too).
    void endExecRuns() const;
    // Exit: closes the simulator's WebRTC connections and stops its MJPEG streams, waited for
    // within a bound, then ends the device work (what is queued never runs; the calls under
    // way return, each within the display's limit).
    void stopSimulatorScreens() const;

private:
    void makeFiles();
    void makeGit();
    void makeWatchers();
    void makeProcesses();
    void makeAgentUsage();
    void makeUsageReports();
    void makeAgentsFamily();

    Dependencies dependencies_;
    // Its callers still hand it disk work: made without the disk call filter of the loop that makes
    // the services (the launch's).
    std::unique_ptr<boost::asio::thread_pool> blockingPool_;
    boost::asio::thread_pool& blocking_;
    // The fs rows' disk work and the git rows' workspace checks, each step within its bound.
    std::shared_ptr<host::DiskWorkRunner> diskWork_;
    std::shared_ptr<LateBusPublishing> publishing_;

    std::shared_ptr<files::FileMirror> mirror_;
    std::shared_ptr<files::FileService> files_;
    std::shared_ptr<project::SearchService> search_;
    std::shared_ptr<project::ProjectService> project_;
    std::shared_ptr<git::GitCredentialCache> credentials_;
    std::shared_ptr<git::GitService> git_;
    std::shared_ptr<watchers::WatcherRegistry> watchers_;
    std::shared_ptr<host::TerminalSessionRegistry> terminalSessions_;
    std::shared_ptr<host::TerminalManager> terminals_;
    std::shared_ptr<host::ExecService> exec_;
    std::shared_ptr<host::SimulatorService> simulator_;
    std::shared_ptr<host::AppBuildFamilies> appBuilds_;
    std::shared_ptr<host::EnvironmentService> environments_;
    std::shared_ptr<agents::AgentDetection> agentDetection_;
    std::shared_ptr<agents::AgentCredentialsService> agentCredentials_;
    std::shared_ptr<agents::AgentUsageService> agentUsage_;
    std::shared_ptr<agents::AgentsService> agents_;
    std::shared_ptr<ai::AiService> ai_;
    std::shared_ptr<transcripts::AgentTranscriptUsageService> transcriptUsage_;
    std::shared_ptr<transcripts::AgentUsageReportPublisher> usageReports_;
};

}  // namespace tamzil::app
