// The host's one bus session: kept in line with the signed-in user, serving every family behind its gate.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/HostBus/HostBusStatus.hpp"
#include "Tamzil_Host/HostBus/HostFamilies.hpp"
#include "Tamzil_Host/BusDispatch/HostTask.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusPresenceHeartbeat.hpp"
#include "TamzilBus/BusPresenceRecord.hpp"
#include "TamzilBus/BusRpcClient.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "TamzilBus/PushReportOutbox.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::identity {
class PairingEnforcer;
}

namespace tamzil::host {

class DiskWorkRunner;

// One report of the network path: whether it is usable and the types of its
// available interfaces ("wifi", "cellular", "wiredEthernet", "loopback", "other").
struct HostNetworkPath {
    bool satisfied = false;
    std::vector<std::string> interfaceTypes;
};

class HostBus : public BusPublishing, public std::enable_shared_from_this<HostBus> {
public:
    static constexpr const char* category = "natsrpc";
    // The fixed text of the bus-up line, not a list of what was registered.
    static constexpr const char* servedFamiliesText = "fs,git,terminal,environment,exec,system,simulator,agent,project,host_update";
    static constexpr std::chrono::milliseconds logoutStalenessMargin{5000};
    // "stream publish dropped — bus backlogged" is said at most once in this long.
    static constexpr std::chrono::seconds streamBacklogDropLogInterval{5};
    // The failure of a raw publish on the device-event subject of a device no longer trusted.
    static constexpr const char* deviceNotTrustedText = "the device of this subject is no longer trusted";

    // What the bring-up gathers for the presence record.
    struct PresenceSources {
        std::function<bus::BusPresenceRegistration()> registration;
        std::function<std::optional<bus::BusPresenceBattery>()> battery;
        std::function<bus::BusPresenceActivity()> activity;
        std::function<std::string()> buildDescription;
        std::optional<std::string> pushTopic;
    };

    // Neighbours told of a session's start and end; each may be unset.
    struct SessionHooks {
        std::function<void(std::shared_ptr<bus::BusConnection> connection, const std::string& userId)> attachAgentBridge;
        std::function<void()> detachAgentBridge;
        std::function<void(const std::string& userId)> restoreClientLeases;
        // The usage reporter: noteActivity(user, host device, agent name or none) and stop.
        std::function<void(const std::string& userId, const std::optional<std::string>& agent)> noteUsageActivity;
        std::function<void()> stopUsageReporter;
        std::function<boost::asio::awaitable<void>()> stopStatistics;
        std::function<void()> closePreviewPipes;
        // The session went down: the notch activity is cleared.
        std::function<void()> sessionStopped;
        // A user's session is about to serve: the terminals of every other user end,
        // and the call completes once their ends are reported.
        std::function<boost::asio::awaitable<void>(const std::string& userId)> closeOtherUsersTerminals;
    };

    // Starts the platform's path monitor with the handler; returns its cancel.
    using PathMonitorStarter = std::function<std::function<void()>(std::function<void(HostNetworkPath)> handler)>;

    struct Timing {
        std::chrono::milliseconds supervisorInterval{3000};
        std::chrono::milliseconds pathKickDelay{2000};
        std::chrono::milliseconds presenceInterval{15000};
        std::chrono::milliseconds batteryInterval{60000};
        std::chrono::milliseconds activityInterval{30000};
        std::chrono::milliseconds castSignOutDelay{250};
        std::chrono::milliseconds pushedCodeRequestTimeout{10000};
    };

    struct Dependencies {
        boost::asio::any_io_executor executor;
        std::string busUrl;
        std::string hostDeviceId;
        std::function<std::string()> hostName;
        // The signed-in user's id, none when signed out.
        std::function<std::optional<std::string>()> signedInUser;
        std::function<boost::asio::awaitable<std::optional<std::string>>(bool force)> currentToken;
        std::function<boost::asio::awaitable<std::optional<std::int64_t>>()> currentTokenIssuedAtMs;
        // The sign-out steps: keychain item, stored credentials, sign-in state, preview stream.
        std::function<void()> signOut;
        const identity::PairingEnforcer* gates = nullptr;
        // Where an agent's admitted call resolves its workspace against its turn's folder (the
        // workspace services' runner); unset, such a call is refused as outside its turn.
        std::shared_ptr<DiskWorkRunner> workspaceChecks;
        // Whether (user, device) is paired now: every item granted on a device's trust (a queue
        // item, a device event, a stream frame on a device-event subject) is checked when it is
        // handed to the connection and again as it leaves the connection's lanes; a service-lane
        // stream only against a revoked device. Unset: every device passes (suites of other behaviour).
        std::function<bool(const std::string& userId, const std::string& deviceId)> deviceTrusted;
        HostFamilies families;
        RemoteLogger* logger = nullptr;
        SleepAssertion* sleepAssertion = nullptr;
        std::shared_ptr<bus::PushReportOutbox> outbox;
        std::function<std::string()> hostFingerprint;
        PresenceSources presence;
        SessionHooks hooks;
        PathMonitorStarter pathMonitor;
        HostBusStatus* status = nullptr;
        Timing timing;
        // The memory limit the host runs under (platform::MemoryLimit), which the server's byte
        // budgets shrink to fit (bus::BusMemoryBudgets); none: the fixed budgets.
        std::optional<std::uint64_t> memoryLimitBytes;
    };

    static std::shared_ptr<HostBus> create(Dependencies dependencies);
    ~HostBus() override;
    HostBus(const HostBus&) = delete;
    HostBus& operator=(const HostBus&) = delete;

    // Session lifecycle.
    void startSupervisor();
    // The sign-in changed: the supervisor's next pass runs now rather than at its interval (a
    // pass under way is followed by another at once). From any thread.
    void superviseSoon();
    boost::asio::awaitable<void> shutdown();
    std::shared_ptr<HostTask> detachSupervisor();
    boost::asio::awaitable<void> stop(std::string reason);
    boost::asio::awaitable<void> kickConnection(std::shared_ptr<bus::BusConnection> connection, std::string reason);
    std::shared_ptr<bus::BusConnection> connection() const;
    std::optional<std::string> activeUserId() const;

    // Presence inputs.
    void setPushToken(std::string token);
    // agentKind: a tamzil.v1.agent.AgentKind value.
    void noteAgentActivity(int agentKind);

    // Network path reports (the monitor's handler posts them here).
    void handlePathUpdate(HostNetworkPath path);
    static std::string pathSignature(const HostNetworkPath& path);

    // Publishing helpers.
    boost::asio::awaitable<void> publishStream(std::string userId, std::string subject, std::string payload,
                                               BusHeaders headers) override;
    boost::asio::awaitable<void> publishServiceStream(std::string userId, std::string subject, std::string payload,
                                                      BusHeaders headers) override;
    // Told each time a device's trust ends, and the moment its revocation is asked: from then on
    // it counts as revoked (known, and not trusted) for the streams granted to service-lane
    // calls, until it is trusted again, and the frames for it that wait in the connection's
    // lanes are judged again as they leave.
    void noteTrustEnded(const std::string& deviceId, const std::string& userId);
    bool deferWhileStreamBacklogged(std::function<void()> resume) override;
    boost::asio::awaitable<void> publish(std::string subject, std::string payload, BusHeaders headers) override;
    boost::asio::awaitable<void> publishDeviceEvent(std::string userId, std::string deviceId, std::string event,
                                                    std::string payload) override;
    // A device event that tells a device of its own trust ("pairing.changed"): it goes even
    // to a device whose trust has just ended, which is the one thing it still hears.
    boost::asio::awaitable<void> publishTrustChange(std::string userId, std::string deviceId, std::string event,
                                                    std::string payload);
    boost::asio::awaitable<void> publishDeviceQueue(std::string userId, std::string deviceId, std::string item,
                                                    std::string payload, std::string coalescingKey) override;
    boost::asio::awaitable<bool> publishUsageReport(std::string userId, std::string deviceId,
                                                    std::string reportBytes) override;
    boost::asio::awaitable<void> queuePushedCodeReport(v1::agent::PushedCodeEvent event, std::string userId,
                                                       std::string deviceId) override;
    boost::asio::awaitable<bool> sendPushedCodeReport(std::string userId, std::string key, std::string reportBytes);

    // Dispatch.
    boost::asio::awaitable<void> registerFamilies(std::shared_ptr<bus::BusRpcServer> server, std::string userId);
    void logServed(const std::string& family, const std::string& method, std::size_t payloadBytes,
                   const bus::BusRequestContext& context);
    static std::exception_ptr mapHandlerError(std::exception_ptr error);

    // Inbound casts and sign-out events.
    void handleCast(const std::string& name);
    boost::asio::awaitable<void> handleLogoutEvent(bus::BusMessage message, std::shared_ptr<bus::BusConnection> connection);

protected:
    explicit HostBus(Dependencies dependencies);
    // Called with each new connection before it starts. Nothing here: a test's own host bus
    // steps in.
    virtual void prepareConnection(bus::BusConnection& /*connection*/) {}

private:
    struct Session {
        std::shared_ptr<bus::BusConnection> connection;
        std::shared_ptr<bus::BusRpcServer> server;
        std::shared_ptr<bus::BusPresenceHeartbeat> heartbeat;
        std::vector<std::shared_ptr<HostTask>> tasks;
    };
    using Self = std::shared_ptr<HostBus>;
    using Weak = std::weak_ptr<HostBus>;

    // Log lines take their fields as arguments ("key", value, ...).
    template <class... Fields>
    void note(std::string_view level, std::string_view message, Fields&&... fields) const {
        noteIn(category, level, message, std::forward<Fields>(fields)...);
    }
    template <class... Fields>
    void noteIn(std::string_view logCategory, std::string_view level, std::string_view message, Fields&&... fields) const {
        LogMetadata metadata = LogMetadata::object();
        addFields(metadata, std::forward<Fields>(fields)...);
        if (deps_.logger) deps_.logger->log(level, logCategory, message, metadata);
    }
    static void addFields(LogMetadata&) {}
    template <class Value, class... Rest>
    static void addFields(LogMetadata& metadata, const char* key, Value&& value, Rest&&... rest) {
        metadata[key] = std::forward<Value>(value);
        addFields(metadata, std::forward<Rest>(rest)...);
    }
    std::shared_ptr<HostTask> spawnTask(const HostTask::Body& body);
    HostTask::FailureLog taskFailureLog();
    std::shared_ptr<SleepAssertion::Token> holdOnline();
    std::string buildDescription() const;
    std::optional<std::string> signedInUser() const;
    std::string hostFingerprint() const;
    boost::asio::awaitable<void> sendDeviceEvent(std::string userId, std::string deviceId, std::string event,
                                                 std::string payload, bool onlyIfTrusted);
    // False, with a log line, for an item addressed to a device that is not trusted now.
    bool mayReach(const std::string& userId, std::string_view deviceId, std::string_view what) const;
    // The send-time check of a frame by the right it rides on: a device's trust, or a
    // service-lane grant, which only a revoked device's subject stops. Asked again as the frame
    // leaves the connection's lanes.
    bool audienceMayHave(const std::string& userId, const bus::BusAudience& audience, std::string_view what) const;
    bool revoked(const std::string& userId, const std::string& deviceId) const;
    bool trustEndedHere(const std::string& userId, const std::string& deviceId) const;
    // The check again as a frame leaves the connection's lanes (on its strand).
    bool mayLeave(const std::string& userId, const bus::BusAudience& audience, std::string_view subject) const;
    boost::asio::awaitable<void> sendStream(StreamGrant grant, std::string userId, std::string subject,
                                            std::string payload, BusHeaders headers);

    // Session (HostBus.cpp).
    static boost::asio::awaitable<void> supervise(Weak weak, HostTask::CancelledFlag cancelled);
    boost::asio::awaitable<void> superviseOnce();
    boost::asio::awaitable<void> bringUp(std::string userId);
    boost::asio::awaitable<void> closeOtherUsersTerminals(std::string userId);
    // True (and logged) once a stop or a later bring-up has taken the session this connection belongs to.
    bool stoppedDuringBringUp(const std::shared_ptr<bus::BusConnection>& connection) const;
    boost::asio::awaitable<void> stopOnMain(Self keepAlive, std::string reason);
    Session takeSession();
    bus::BusConnectionConfig connectionConfig(const std::string& userId);
    static boost::asio::awaitable<std::string> provideToken(Weak weak, bool force);
    static boost::asio::awaitable<bool> sendPushedCodeVia(Weak weak, std::string userId, std::string key,
                                                          std::string reportBytes);
    static boost::asio::awaitable<void> followStates(Weak weak, bus::BusStream<bus::BusConnectionState> states,
                                                     HostTask::CancelledFlag cancelled);
    void startPathMonitor();
    void handlePathUpdateOnQueue(const HostNetworkPath& path);
    static boost::asio::awaitable<void> kickAfterDelay(Weak weak, std::shared_ptr<platform::Timer> timer,
                                                       std::string reason);

    // Presence (HostBusPresence.cpp).
    std::shared_ptr<bus::BusPresenceHeartbeat> makeHeartbeat(const std::shared_ptr<bus::BusConnection>& connection);
    static boost::asio::awaitable<void> batteryLoop(Weak weak, std::shared_ptr<bus::BusPresenceHeartbeat> heartbeat,
                                                    HostTask::CancelledFlag cancelled);
    static boost::asio::awaitable<void> activityLoop(Weak weak, std::shared_ptr<bus::BusPresenceHeartbeat> heartbeat,
                                                     HostTask::CancelledFlag cancelled);
    static boost::asio::awaitable<void> sendNotifications(std::shared_ptr<bus::BusPresenceHeartbeat> heartbeat,
                                                          std::string token);

    // Casts (HostBusCasts.cpp).
    void startCastListener(const std::shared_ptr<bus::BusConnection>& connection, const std::string& userId);
    void subscribeLogoutEvents(const std::shared_ptr<bus::BusConnection>& connection, const std::string& userId);
    static boost::asio::awaitable<void> listenForCasts(Weak weak, bus::BusStream<bus::BusMessage> stream,
                                                       HostTask::CancelledFlag cancelled);
    static boost::asio::awaitable<void> listenForLogoutEvents(Weak weak, bus::BusStream<bus::BusMessage> stream,
                                                              std::shared_ptr<bus::BusConnection> connection,
                                                              HostTask::CancelledFlag cancelled);
    static boost::asio::awaitable<void> signOutAfterDelay(Weak weak);

    // Dispatch (HostBusDispatch.cpp).
    bus::BusRpcHandler tableFamilyHandler(HostFamilyRow row, std::string userId);
    bus::BusRpcHandler dedicatedHandler(std::string family, std::string userId);

    Dependencies deps_;
    boost::asio::strand<boost::asio::any_io_executor> main_;
    boost::asio::strand<boost::asio::any_io_executor> pathQueue_;

    // When a stream frame dropped past the lane's ceiling was last said (the timer clock's ticks):
    // once per spell of `streamBacklogDropLogInterval`, however the backlog hovers at the ceiling.
    static constexpr platform::TimerClock::rep neverSaid = std::numeric_limits<platform::TimerClock::rep>::min();
    std::atomic<platform::TimerClock::rep> streamBacklogDropSaidAt_{neverSaid};
    bool mayNoteStreamBacklogDrop();
    mutable std::mutex lock_;
    Session session_;
    std::shared_ptr<bus::BusRpcClient> rpcClient_;
    std::optional<std::string> pushToken_;
    std::shared_ptr<HostTask> supervisor_;
    // On main_ only: the supervisor's wait between passes, which superviseSoon ends early.
    std::shared_ptr<boost::asio::steady_timer> supervisorWait_;
    // A pass was asked since the last one began.
    std::atomic<bool> passAsked_{false};
    std::optional<std::string> activeUserId_;
    std::shared_ptr<SleepAssertion::Token> onlineToken_;
    std::set<std::string> servedFamilies_;
    std::function<void()> cancelPathMonitor_;
    // (user, device) of every device whose trust ended in this process; under trustEndedLock_.
    mutable std::mutex trustEndedLock_;
    std::set<std::pair<std::string, std::string>> trustEnded_;

    // Touched only on pathQueue_.
    std::optional<std::string> lastPathSignature_;
    std::shared_ptr<platform::Timer> pendingPathKick_;
};

}  // namespace tamzil::host
