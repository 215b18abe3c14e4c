// Every process-wide service of the host, made in one place and kept for the life of the process.
#pragma once

#include "Platform/Approval/ApprovalPrompt.hpp"
#include "Tamzil_Host/App/ChangeNotifier.hpp"
#include "Tamzil_Host/Identity/IdentityLog.hpp"
#include "Tamzil_Host/Simulator/SimulatorDeviceCalls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamzil::identity {
class AuthService;
class PairingApprovalCoordinator;
class PairingEnforcer;
class PairingService;
class QRPairingCoordinator;
class ScheduleAuthorizations;
class SignedRequestGuard;
class TrustedDevices;
}  // namespace tamzil::identity

namespace tamzil::host {
class HostBus;
class HostBusStatus;
class HostServiceFamilies;
class LoopStallWatch;
class PublicIPCache;
class PreviewRpcService;
class PreviewService;
class RemoteLogger;
class SoftwareUpdateService;
class SystemStatsService;
class SystemWakeObserver;
}  // namespace tamzil::host

namespace tamzil::platform {
class FreedMemoryWatch;
class Keychain;
}

namespace tamzil::agents {
class AgentRunEngine;
class AgentTurnControl;
class AttachmentFetcher;
class NatsAgentBridge;
}  // namespace tamzil::agents

namespace tamzil::app {

class HostWorkspaceServices;
class LateBusPublishing;
class NotchActivityStore;

// The io_context runs on a small pool of threads; the main executor (a strand
// of it) is the host's main thread, where the sign-in, the pairing codes, the
// notch store and the launch and quit sequences run. Blocking work goes to the
// blocking pool.
class HostApplication {
public:
    // What the user interface supplies; unset parts fall back to the headless forms.
    struct UserInterface {
        std::shared_ptr<platform::ApprovalPrompt> approvalPrompt;
        // Replaces the clipboard's text; called on the main executor.
        std::function<void(const std::string&)> copyToPasteboard;
    };

    explicit HostApplication(unsigned ioThreads = 2);
    ~HostApplication();
    HostApplication(const HostApplication&) = delete;
    HostApplication& operator=(const HostApplication&) = delete;

    void setUserInterface(UserInterface userInterface) { userInterface_ = std::move(userInterface); }
    // Makes every service. Reads the host device id, so the launch calls it only
    // after the line that first uses it. Runs once.
    void makeServices();

    // The variables of the settings this run lacks; while any is missing the host cannot sign in.
    const std::vector<std::string>& missingSettings() const { return missingSettings_; }

    boost::asio::any_io_executor mainExecutor() const { return main_; }
    boost::asio::thread_pool& blockingPool() { return blocking_; }
    host::RemoteLogger& logger() const;
    const identity::IdentityLog& identityLog() const { return identityLog_; }

    identity::AuthService& auth() const { return *auth_; }
    const std::shared_ptr<identity::AuthService>& authService() const { return auth_; }
    host::HostBus& hostBus() const { return *hostBus_; }
    host::PreviewService& previewService() const { return *previewService_; }
    host::HostBusStatus& busStatus() const { return *busStatus_; }
    host::SoftwareUpdateService& softwareUpdates() const { return *updates_; }
    NotchActivityStore& notch() const { return *notch_; }
    HostWorkspaceServices& workspace() const { return *workspace_; }
    // The one engine of every agent process run for a turn.
    agents::AgentRunEngine& agentRuns() const { return *agentRuns_; }
    const std::shared_ptr<agents::AgentRunEngine>& agentRunEngine() const { return agentRuns_; }
    // The agent bus bridge with turn control behind it, made once by the launch
    // (before the bus supervisor starts); each bus session attaches it.
    void makeAgentBridge();
    const std::shared_ptr<agents::NatsAgentBridge>& agentBridge() const { return agentBridge_; }
    host::SystemWakeObserver& wakeObserver() const { return *wakeObserver_; }
    // The process-wide pairing coordinator that the signed-out views show.
    identity::QRPairingCoordinator& sharedPairing() const { return *sharedPairing_; }
    const std::shared_ptr<identity::QRPairingCoordinator>& sharedPairingCoordinator() const { return sharedPairing_; }
    // A coordinator of its own (the pairing window's); changed runs on the main executor.
    std::shared_ptr<identity::QRPairingCoordinator> makePairingCoordinator(std::function<void()> changed);

    // Told of every change of the sign-in fields and of the shared coordinator.
    ChangeNotifier& signInChanged() { return signInChanged_; }
    ChangeNotifier& sharedPairingChanged() { return sharedPairingChanged_; }

    // Ends the simulator's device work (within a bound, else the process ends), then stops
    // and joins the loop's threads, then the blocking pools'; the process normally ends before this.
    void stopThreads();
    host::SimulatorDeviceCalls& simulatorDeviceCalls() { return loops_.simulatorDevice; }

private:
    void makeIdentity();
    void makeBus();
    void makeAgentRuns();

    // The four loops, declared first so they outlive every service. A handler still queued
    // on one may hold the last reference to something bound to another: each loop's queued
    // handlers are destroyed while all four still stand.
    struct Loops {
        struct Io : boost::asio::io_context {
            using execution_context::shutdown;
        };
        struct Pool : boost::asio::thread_pool {
            using thread_pool::thread_pool;
            using execution_context::shutdown;
        };
        ~Loops();
        // The simulator family's calls into its device, which may wait on a hung display.
        host::SimulatorDeviceCalls simulatorDevice;
        Pool blocking{2};
        // The agents' lines that may wait on the disk (Cursor's file callbacks and session
        // store look-ups), kept off `blocking`, where every agent's launch steps run.
        Pool agentDiskWork{4};
        Io io;
    };

    Loops loops_;
    boost::asio::io_context& io_ = loops_.io;
    boost::asio::thread_pool& blocking_ = loops_.blocking;
    boost::asio::thread_pool& agentDiskWork_ = loops_.agentDiskWork;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::strand<boost::asio::io_context::executor_type> main_;
    // Says when one of the loop's threads is held in one handler for a second; made before them.
    std::unique_ptr<host::LoopStallWatch> stallWatch_;
    std::vector<std::thread> threads_;
    // Hands the allocator's free memory back once a burst is over, from the blocking pool.
    std::shared_ptr<platform::FreedMemoryWatch> freedMemory_;

    std::vector<std::string> missingSettings_;
    UserInterface userInterface_;
    identity::IdentityLog identityLog_;
    ChangeNotifier signInChanged_;
    ChangeNotifier sharedPairingChanged_;
    bool made_ = false;

    std::unique_ptr<identity::TrustedDevices> trusted_;
    std::unique_ptr<identity::SignedRequestGuard> requestGuard_;
    std::unique_ptr<identity::PairingEnforcer> enforcer_;
    std::unique_ptr<identity::ScheduleAuthorizations> schedules_;
    std::unique_ptr<identity::PairingApprovalCoordinator> approval_;
    std::unique_ptr<identity::PairingService> pairingService_;
    std::shared_ptr<identity::AuthService> auth_;
    // The host's keychain: the sign-in's and the agents' device token.
    std::shared_ptr<platform::Keychain> keychain_;
    std::shared_ptr<identity::QRPairingCoordinator> sharedPairing_;

    std::unique_ptr<host::SoftwareUpdateService> updates_;
    std::unique_ptr<host::PublicIPCache> publicAddress_;
    std::shared_ptr<host::SystemStatsService> statistics_;
    std::unique_ptr<HostWorkspaceServices> workspace_;
    std::unique_ptr<host::HostServiceFamilies> families_;
    std::unique_ptr<host::HostBusStatus> busStatus_;
    std::shared_ptr<host::HostBus> hostBus_;
    std::shared_ptr<LateBusPublishing> previewPublishing_;
    std::unique_ptr<host::PreviewRpcService> preview_;
    std::shared_ptr<host::PreviewService> previewService_;
    std::unique_ptr<agents::AttachmentFetcher> attachments_;
    std::shared_ptr<agents::AgentRunEngine> agentRuns_;
    std::unique_ptr<agents::AgentTurnControl> turnControl_;
    std::shared_ptr<agents::NatsAgentBridge> agentBridge_;
    std::unique_ptr<NotchActivityStore> notch_;
    std::unique_ptr<host::SystemWakeObserver> wakeObserver_;
};

}  // namespace tamzil::app
