#pragma once

#include "Platform/Power/PowerHelperConnection.hpp"
#include "Platform/Power/ThermalState.hpp"
#include "Platform/Registration/ServiceRegistration.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SerialQueue.hpp"

#include <memory>
#include <optional>

namespace tamzil::host {

// Keeps a closed-lid machine awake while the host holds its idle-sleep
// assertion, by asking the privileged power helper to switch system sleep off,
// and back on a grace period after the last hold. It repeats its wish until the
// helper confirms it, re-asserts it every hour, and stands down while hot.
class LidStayAwakeManager : public std::enable_shared_from_this<LidStayAwakeManager> {
public:
    static constexpr const char* queueLabel = "app.tamzil.lidStayAwake";
    static constexpr double graceSeconds = 180;
    static constexpr double retrySeconds = 30;
    static constexpr double reassertSeconds = 3600;
    // The kernel announces no thermal changes: the state is looked at this often.
    static constexpr double thermalPollSeconds = 10;

    struct Dependencies {
        std::shared_ptr<SerialQueue> queue;
        std::shared_ptr<platform::ServiceRegistration> daemon;
        std::shared_ptr<platform::PowerHelperConnector> helper;
        std::shared_ptr<platform::ThermalStateSource> thermal;
    };

    LidStayAwakeManager(Dependencies dependencies, RemoteLogger& logger);
    // The process-wide client of the helper's systemd unit and socket.
    static LidStayAwakeManager& shared();

    // At launch: checks the helper's registration and starts following the thermal state.
    void start();
    void assertionHeld();
    void assertionReleased();
    // At exit: runs on the manager's queue and returns once it has asked, one
    // last time, for sleep to be switched back on.
    void shutdown();

    // The thermal-change notification's work.
    void checkThermalState();

private:
    void engage();
    void disengageWithGrace();
    void evaluate();
    void send(bool on);
    void replyStep(bool applied, bool on, const std::optional<std::string>& error);
    void connectionFailure(const platform::PowerHelperConnection* failed);
    void rearmTimer();
    void scheduleThermalPoll();
    void shutdownOnQueue();

    Dependencies dependencies_;
    RemoteLogger& logger_;

    // Touched only on the queue.
    bool engaged_ = false;
    bool graceActive_ = false;
    bool thermalThrottled_ = false;
    std::shared_ptr<SerialQueue::Timer> graceItem_;
    std::shared_ptr<platform::PowerHelperConnection> connection_;
    bool desiredOn_ = false;
    std::optional<bool> acknowledgedOn_;
    std::shared_ptr<SerialQueue::Timer> assertTimer_;
    std::shared_ptr<SerialQueue::Timer> thermalTimer_;
    bool loggedUnapproved_ = false;
};

}  // namespace tamzil::host
