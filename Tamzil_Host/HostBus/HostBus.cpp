// HostBus: the supervisor, bring-up and stop of the bus session, the state follower and the path kick.
#include "Tamzil_Host/HostBus/HostBus.hpp"
#include "TamzilBus/RunOn.hpp"

#include "TamzilBus/BusMemoryBudgets.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tamzil::host {

namespace asio = boost::asio;

std::shared_ptr<HostBus> HostBus::create(Dependencies dependencies) {
    return std::shared_ptr<HostBus>(new HostBus(std::move(dependencies)));
}

HostBus::HostBus(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      main_(asio::make_strand(deps_.executor)),
      pathQueue_(asio::make_strand(deps_.executor)) {}

HostBus::~HostBus() {
    if (cancelPathMonitor_) cancelPathMonitor_();
}

std::shared_ptr<SleepAssertion::Token> HostBus::holdOnline() {
    if (!deps_.sleepAssertion) return nullptr;
    return deps_.sleepAssertion->acquire("host online");
}

std::optional<std::string> HostBus::signedInUser() const {
    if (!deps_.signedInUser) return std::nullopt;
    return deps_.signedInUser();
}

std::string HostBus::buildDescription() const {
    if (!deps_.presence.buildDescription) return "unknown";
    return deps_.presence.buildDescription();
}

std::string HostBus::hostFingerprint() const {
    if (!deps_.hostFingerprint) return {};
    return deps_.hostFingerprint();
}

HostTask::FailureLog HostBus::taskFailureLog() {
    return [weak = weak_from_this()](const std::string& description) {
        if (const auto self = weak.lock()) self->note("error", "host bus task failed", "error", description);
    };
}

std::shared_ptr<HostTask> HostBus::spawnTask(const HostTask::Body& body) {
    return HostTask::spawn(main_, body, taskFailureLog());
}

std::shared_ptr<bus::BusConnection> HostBus::connection() const {
    std::lock_guard lock(lock_);
    return session_.connection;
}

std::optional<std::string> HostBus::activeUserId() const {
    std::lock_guard lock(lock_);
    return activeUserId_;
}

// ---- Supervisor ---------------------------------------------------------------------------------

void HostBus::startSupervisor() {
    auto supervisor = HostTask::make(main_);
    {
        std::lock_guard lock(lock_);
        if (supervisor_) return;
        supervisor_ = supervisor;
    }
    // Started outside the lock: its first pass may run at once and reads the session under it.
    supervisor->start([weak = weak_from_this()](HostTask::CancelledFlag cancelled) { return supervise(weak, std::move(cancelled)); },
                      taskFailureLog());
    startPathMonitor();
}

asio::awaitable<void> HostBus::supervise(Weak weak, HostTask::CancelledFlag cancelled) {
    for (;;) {
        if (cancelled->load()) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        self->passAsked_ = false;
        co_await self->superviseOnce();
        if (self->passAsked_.load()) continue;
        const auto executor = co_await asio::this_coro::executor;
        auto wait = std::make_shared<asio::steady_timer>(executor, self->deps_.timing.supervisorInterval);
        self->supervisorWait_ = wait;
        self.reset();
        boost::system::error_code error;
        co_await wait->async_wait(asio::redirect_error(asio::use_awaitable, error));
        // Ended early by the supervisor's end, or by superviseSoon, whose cancel may come after the
        // pass it asked already ran: then one more pass, never the supervisor's end.
        if (cancelled->load()) co_return;
    }
}

void HostBus::superviseSoon() {
    passAsked_ = true;
    asio::post(main_, [weak = weak_from_this()] {
        if (const auto self = weak.lock(); self && self->supervisorWait_) self->supervisorWait_->cancel();
    });
}

asio::awaitable<void> HostBus::superviseOnce() {
    const std::optional<std::string> user = signedInUser();
    const std::optional<std::string> active = activeUserId();
    if (user && !active) {
        co_await bringUp(*user);
    } else if (user && *user != *active) {
        // While the leaving user's session is still up, so that their phones get the exit reports.
        co_await closeOtherUsersTerminals(*user);
        co_await stop("user changed");
        co_await bringUp(*user);
    } else if (!user && active) {
        co_await stop("signed out");
    }
}

std::shared_ptr<HostTask> HostBus::detachSupervisor() {
    std::function<void()> cancelMonitor;
    std::shared_ptr<HostTask> supervisor;
    {
        std::lock_guard lock(lock_);
        supervisor = std::move(supervisor_);
        supervisor_.reset();
        cancelMonitor = std::move(cancelPathMonitor_);
        cancelPathMonitor_ = nullptr;
    }
    if (cancelMonitor) cancelMonitor();
    return supervisor;
}

asio::awaitable<void> HostBus::shutdown() {
    if (const auto supervisor = detachSupervisor()) supervisor->cancel();
    co_await stop("shutdown");
}

// ---- Bring-up ------------------------------------------------------------------------------------

bus::BusConnectionConfig HostBus::connectionConfig(const std::string& userId) {
    bus::BusConnectionConfig config;
    config.url = deps_.busUrl;
    config.name = "Tamzil Host " + (deps_.hostName ? deps_.hostName() : std::string());
    config.userId = userId;
    config.deviceId = deps_.hostDeviceId;
    config.tokenProvider = [weak = weak_from_this()](bool force) { return provideToken(weak, force); };
    config.pingInterval = 30;
    // What waits in the lanes is judged again as it leaves, by the same rule as when it was handed over.
    config.audienceCheck = [weak = weak_from_this(), userId](const bus::BusAudience& audience, const std::string& subject) {
        const auto self = weak.lock();
        return self && self->mayLeave(userId, audience, subject);
    };
    config.log = [weak = weak_from_this()](bus::BusLogLevel level, const std::string& message,
                                           const bus::BusLogMetadata& metadata) {
        const auto self = weak.lock();
        if (!self) return;
        LogMetadata fields = LogMetadata::object();
        for (const auto& [key, value] : metadata) fields[key] = value;
        if (self->deps_.logger) self->deps_.logger->log(bus::rawName(level), category, message, fields);
    };
    return config;
}

asio::awaitable<std::string> HostBus::provideToken(Weak weak, bool force) {
    std::optional<std::string> token;
    if (const auto self = weak.lock(); self && self->deps_.currentToken) {
        co_await asio::dispatch(self->main_, asio::use_awaitable);
        token = co_await self->deps_.currentToken(force);
    }
    if (!token || token->empty())
        throw bus::BusError::application("no Firebase token available", bus::BusErrorCode::unavailable);
    co_return *token;
}

asio::awaitable<bool> HostBus::sendPushedCodeVia(Weak weak, std::string userId, std::string key,
                                                std::string reportBytes) {
    const auto self = weak.lock();
    if (!self) co_return false;
    const bool acknowledged = co_await self->sendPushedCodeReport(std::move(userId), std::move(key), std::move(reportBytes));
    co_return acknowledged;
}

asio::awaitable<void> HostBus::closeOtherUsersTerminals(std::string userId) {
    if (deps_.hooks.closeOtherUsersTerminals) co_await deps_.hooks.closeOtherUsersTerminals(userId);
}

asio::awaitable<void> HostBus::bringUp(std::string userId) {
    co_await asio::dispatch(main_, asio::use_awaitable);
    // Terminals of a user who signed out before this one signed in: none may serve this user.
    co_await closeOtherUsersTerminals(userId);
    auto connection = bus::BusConnection::create(deps_.executor, connectionConfig(userId));
    prepareConnection(*connection);
    const auto budgets = bus::BusMemoryBudgets::fittedTo(deps_.memoryLimitBytes);
    auto server = bus::BusRpcServer::create(deps_.executor, connection, budgets.standard, budgets.light, budgets.waiting,
                                            budgets.waitingBytes);
    auto heartbeat = makeHeartbeat(connection);
    {
        std::lock_guard lock(lock_);
        session_ = Session();
        session_.connection = connection;
        session_.server = server;
        session_.heartbeat = heartbeat;
        rpcClient_ = std::make_shared<bus::BusRpcClient>(connection, bus::BusClientType::host);
        activeUserId_ = userId;
        servedFamilies_.clear();
        onlineToken_ = holdOnline();
    }
    // A stop may come while bring-up waits, and takes the session with it. What was started
    // before is the stop's to end; from then on bring-up starts nothing more.
    co_await registerFamilies(server, userId);
    if (stoppedDuringBringUp(connection)) co_return;
    connection->start();
    if (deps_.outbox) {
        bus::PushReportOutbox::Sender sender = [weak = weak_from_this()](std::string user, std::string key,
                                                                         std::string payload) {
            return sendPushedCodeVia(weak, std::move(user), std::move(key), std::move(payload));
        };
        co_await deps_.outbox->setSender(std::move(sender));
        if (stoppedDuringBringUp(connection)) co_return;
    }
    co_await server->start();
    if (stoppedDuringBringUp(connection)) co_return;
    subscribeLogoutEvents(connection, userId);
    co_await heartbeat->start();
    if (stoppedDuringBringUp(connection)) co_return;
    startCastListener(connection, userId);
    {
        const Weak weak = weak_from_this();
        auto states = std::make_shared<bus::BusStream<bus::BusConnectionState>>(connection->stateStream());
        auto follower = spawnTask([weak, states](HostTask::CancelledFlag cancelled) {
            return followStates(weak, std::move(*states), std::move(cancelled));
        });
        auto battery = spawnTask([weak, heartbeat](HostTask::CancelledFlag cancelled) {
            return batteryLoop(weak, heartbeat, std::move(cancelled));
        });
        auto activity = spawnTask([weak, heartbeat](HostTask::CancelledFlag cancelled) {
            return activityLoop(weak, heartbeat, std::move(cancelled));
        });
        std::lock_guard lock(lock_);
        session_.tasks.push_back(std::move(follower));
        session_.tasks.push_back(std::move(battery));
        session_.tasks.push_back(std::move(activity));
    }
    if (deps_.hooks.attachAgentBridge) deps_.hooks.attachAgentBridge(connection, userId);
    if (deps_.hooks.restoreClientLeases) deps_.hooks.restoreClientLeases(userId);
    if (deps_.hooks.noteUsageActivity) deps_.hooks.noteUsageActivity(userId, std::nullopt);
    const std::string build = buildDescription();
    note("info", "bus up — rpc server registered", "device", deps_.hostDeviceId, "rpcSubject",
         bus::BusSubjects::rpcWildcard(userId, deps_.hostDeviceId), "families", servedFamiliesText, "build", build);
}

bool HostBus::stoppedDuringBringUp(const std::shared_ptr<bus::BusConnection>& connection) const {
    {
        std::lock_guard lock(lock_);
        if (session_.connection == connection) return false;
    }
    note("info", "bus bring-up cancelled by a stop");
    return true;
}

// ---- Stop ----------------------------------------------------------------------------------------

HostBus::Session HostBus::takeSession() {
    std::lock_guard lock(lock_);
    Session taken = std::move(session_);
    session_ = Session{};
    rpcClient_.reset();
    activeUserId_.reset();
    return taken;
}

asio::awaitable<void> HostBus::stop(std::string reason) {
    co_await bus::runOn(main_, stopOnMain(shared_from_this(), std::move(reason)));
}

asio::awaitable<void> HostBus::stopOnMain([[maybe_unused]] Self keepAlive, std::string reason) {
    Session session = takeSession();
    std::shared_ptr<SleepAssertion::Token> online;
    {
        std::lock_guard lock(lock_);
        online = std::move(onlineToken_);
        onlineToken_.reset();
    }
    if (online) online->release();
    if (deps_.hooks.stopStatistics) co_await deps_.hooks.stopStatistics();
    if (deps_.hooks.stopUsageReporter) deps_.hooks.stopUsageReporter();
    if (!session.connection && !session.server) co_return;

    if (deps_.hooks.detachAgentBridge) deps_.hooks.detachAgentBridge();
    for (const auto& task : session.tasks) task->cancel();
    if (deps_.hooks.closePreviewPipes) deps_.hooks.closePreviewPipes();
    if (session.server) co_await session.server->stop();
    if (session.heartbeat) {
        co_await session.heartbeat->stop();
        co_await session.heartbeat->sendGoodbye();
        note("info", "presence goodbye sent", "reason", reason);
    }
    if (session.connection) {
        try {
            co_await session.connection->flush();
        } catch (const std::exception& failure) {
            // A failed flush changes nothing: the stop follows anyway.
            note("debug", "bus flush before stop failed", "error", failure.what());
        }
        co_await session.connection->stop();
    }
    co_await asio::dispatch(main_, asio::use_awaitable);
    if (deps_.status) deps_.status->set(bus::BusConnectionState::idle());
    if (deps_.hooks.sessionStopped) deps_.hooks.sessionStopped();
    note("info", "bus down", "reason", reason);
}

// ---- State follower ------------------------------------------------------------------------------

asio::awaitable<void> HostBus::followStates(Weak weak, bus::BusStream<bus::BusConnectionState> states,
                                            HostTask::CancelledFlag cancelled) {
    for (;;) {
        auto state = co_await states.next();
        if (!state || cancelled->load()) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        co_await asio::dispatch(self->main_, asio::use_awaitable);
        if (state->kind() != bus::BusConnectionState::Kind::connected && self->deps_.hooks.closePreviewPipes)
            self->deps_.hooks.closePreviewPipes();
        self->note("info", "bus state", "state", state->text());
        if (self->deps_.status) self->deps_.status->set(*state);
    }
}

// ---- Kicks and the network path ------------------------------------------------------------------

asio::awaitable<void> HostBus::kickConnection(std::shared_ptr<bus::BusConnection> connection, std::string reason) {
    if (connection) connection->kick(std::move(reason));
    co_await asio::dispatch(main_, asio::use_awaitable);
}

std::string HostBus::pathSignature(const HostNetworkPath& path) {
    if (!path.satisfied) return "down";
    auto types = path.interfaceTypes;
    std::sort(types.begin(), types.end());
    std::string joined;
    for (const auto& type : types) joined += (joined.empty() ? "" : ",") + type;
    return "up:" + joined;
}

void HostBus::startPathMonitor() {
    if (!deps_.pathMonitor) return;
    auto cancel = deps_.pathMonitor([weak = weak_from_this()](HostNetworkPath path) {
        if (const auto self = weak.lock()) self->handlePathUpdate(std::move(path));
    });
    std::lock_guard lock(lock_);
    cancelPathMonitor_ = std::move(cancel);
}

void HostBus::handlePathUpdate(HostNetworkPath path) {
    asio::post(pathQueue_, [weak = weak_from_this(), path = std::move(path)] {
        if (const auto self = weak.lock()) self->handlePathUpdateOnQueue(path);
    });
}

void HostBus::handlePathUpdateOnQueue(const HostNetworkPath& path) {
    auto types = path.interfaceTypes;
    std::sort(types.begin(), types.end());
    std::string interfaces;
    for (const auto& type : types) interfaces += (interfaces.empty() ? "" : ",") + type;
    const std::string signature = pathSignature(path);
    if (lastPathSignature_ == signature) return;
    const bool hadPrevious = lastPathSignature_.has_value();
    const bool wasUp = hadPrevious && lastPathSignature_->starts_with("up:");
    lastPathSignature_ = signature;
    if (pendingPathKick_) pendingPathKick_->cancel();
    pendingPathKick_.reset();
    if (!path.satisfied || !hadPrevious) return;

    const std::string reason = wasUp ? "network-path-changed" : "network-recovered";
    note("info", "network path changed — scheduling bus kick", "reason", reason, "interfaces", interfaces);
    pendingPathKick_ = std::make_shared<platform::Timer>(pathQueue_, "bus path kick", deps_.timing.pathKickDelay);
    asio::co_spawn(pathQueue_, kickAfterDelay(weak_from_this(), pendingPathKick_, reason), asio::detached);
}

asio::awaitable<void> HostBus::kickAfterDelay(Weak weak, std::shared_ptr<platform::Timer> timer, std::string reason) {
    boost::system::error_code error;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    const auto self = weak.lock();
    if (!self) co_return;
    if (auto connection = self->connection())
        asio::co_spawn(self->main_, self->kickConnection(std::move(connection), std::move(reason)), asio::detached);
}

}  // namespace tamzil::host
