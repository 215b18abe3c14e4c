#include "TamzilBus/BusConnection.hpp"

#include "TamzilBus/BusConnectionSupport.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tamzil::bus {

namespace asio = boost::asio;
using namespace BusConnectionSupport;

namespace {

constexpr std::string_view signedOutReason = "You're signed out. Sign in and try again.";
constexpr std::string_view unreachableReason = "Can't reach the server. Check your connection and try again.";
// A connection that lasted less than this counts as short-lived: refresh the token, back off longer.
constexpr auto shortConnection = std::chrono::seconds(5);

bool wantsTls(const std::string& url) {
    const std::string scheme = urlScheme(url);
    return scheme == "tls" || scheme == "wss";
}

std::string failureReason(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NatsError& error) {
        if (error.isAuthorization()) return std::string(signedOutReason);
    } catch (...) {
    }
    return std::string(unreachableReason);
}

std::string failureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

std::string BusConnection::inboxPrefix() const {
    return config_.inboxPrefix ? *config_.inboxPrefix : BusSubjects::inbox(config_.userId);
}

NatsClientOptions BusConnection::clientOptions(std::string token) const {
    NatsClientOptions options;
    options.url = config_.url;
    options.token = std::move(token);
    options.user = config_.deviceId;
    options.password = "";
    options.pingInterval = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(config_.pingInterval * 1000.0)));
    options.inboxPrefix = inboxPrefix();
    options.tls = wantsTls(config_.url);
    return options;
}

asio::awaitable<void> BusConnection::runLoop([[maybe_unused]] std::shared_ptr<BusConnection> self, Task task) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::int64_t attempt = 0;
    bool forceRefresh = false;
    for (;;) {
        if (*task.cancelled || stopped_) co_return;
        setState(BusConnectionState::connecting());
        log(BusLogLevel::info, "bus connect attempt",
            {{"attempt", decimal(attempt + 1)},
             {"forceRefresh", boolText(forceRefresh)},
             {"url", config_.url},
             {"deviceId", config_.deviceId},
             {"generation", decimal(generation_)}});

        std::shared_ptr<NatsClient> connected;
        std::exception_ptr failure;
        try {
            if (!config_.tokenProvider) throw std::runtime_error("no token provider");
            std::string token = co_await config_.tokenProvider(forceRefresh);
            if (*task.cancelled || stopped_) co_return;
            connected = co_await NatsClient::connect(clientOptions(std::move(token)));
        } catch (...) {
            failure = std::current_exception();
        }
        // A connect that completes after stop must not leave an authenticated client behind.
        if (*task.cancelled || stopped_) {
            if (connected) connected->closeDetached();
            co_return;
        }

        if (connected) {
            const bool shortLived = co_await holdConnection(std::move(connected));
            forceRefresh = shortLived;
            attempt = shortLived ? 1 : 0;
        } else {
            client_.reset();
            setState(BusConnectionState::failed(failureReason(failure)));
            log(BusLogLevel::warning, "bus connect failed",
                {{"attempt", decimal(attempt + 1)},
                 {"error", failureText(failure)},
                 {"url", config_.url},
                 {"deviceId", config_.deviceId},
                 {"generation", decimal(generation_)}});
            forceRefresh = true;
            attempt += 1;
        }

        if (stopped_ || *task.cancelled) co_return;
        const double seconds = std::min(std::pow(2.0, static_cast<double>(std::min<std::int64_t>(attempt, 5))), 30.0);
        log(BusLogLevel::debug, "bus reconnect backoff",
            {{"seconds", fixed(seconds, 1)}, {"attempt", decimal(attempt)}, {"deviceId", config_.deviceId}});
        co_await sleepScaled(BusSeconds(seconds));
    }
}

// Keeps one connection until something ends it; answers whether it was short-lived.
asio::awaitable<bool> BusConnection::holdConnection(std::shared_ptr<NatsClient> client) {
    // From here until the wait for the drop nothing suspends, so no drop can slip in between.
    client_ = client;
    const std::int64_t generation = ++generation_;
    transportFailureStreak_ = 0;
    // On the timer clock: a test holding it decides whether the connection was short-lived.
    const auto connectedAt = platform::TimerClock::now();
    installEventHandlers(*client, generation);
    resubscribeAll(client);
    setState(BusConnectionState::connected());
    log(BusLogLevel::info, "bus connected",
        {{"generation", decimal(generation)}, {"url", config_.url}, {"deviceId", config_.deviceId}, {"inboxPrefix", inboxPrefix()}});

    auto drop = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    dropSignal_ = drop;
    boost::system::error_code ignored;
    co_await drop->async_wait(asio::redirect_error(asio::use_awaitable, ignored));

    if (dropSignal_ == drop) dropSignal_.reset();
    // A stop that already finished has said the last word: idle stays idle.
    if (!(stopped_ && state_.kind() == BusConnectionState::Kind::idle)) setState(BusConnectionState::disconnected());
    const auto heldFor = platform::TimerClock::now() - connectedAt;
    log(BusLogLevel::warning, "bus disconnected",
        {{"generation", decimal(generation)}, {"heldMs", decimal(wholeMilliseconds(heldFor))}, {"deviceId", config_.deviceId}});
    cancelKeptPumps();
    if (client_ == client) client_.reset();
    // Requests still waiting on it go again on the next connection now, not when its close has run.
    client->failPendingRequests();
    // Nobody waits for the old client's close; a hanging close holds only a pool thread.
    client->closeDetached();
    co_return platform::TimerClock::now() - connectedAt < shortConnection;
}

void BusConnection::installEventHandlers(NatsClient& client, std::int64_t generation) {
    const std::weak_ptr<BusConnection> weak = weak_from_this();
    const Strand strand = strand_;
    client.setEventHandlers(
        [weak, strand, generation](NatsClientEvent event) {
            if (weak.expired()) return;
            asio::post(strand, [weak, generation, event] {
                if (const auto self = weak.lock()) self->signalDropOnStrand(std::string(eventName(event)), generation);
            });
        },
        [weak, strand, generation](const std::string& error) {
            if (weak.expired()) return;
            asio::post(strand, [weak, generation, error] {
                if (const auto self = weak.lock()) self->handleServerEvent(error, generation);
            });
        });
}

void BusConnection::signalDrop(std::string reason, std::optional<std::int64_t> generation) {
    asio::post(strand_, [self = shared_from_this(), reason = std::move(reason), generation] {
        self->signalDropOnStrand(reason, generation);
    });
}

void BusConnection::signalDropOnStrand(const std::string& reason, std::optional<std::int64_t> generation) {
    if (generation && *generation != generation_) {
        log(BusLogLevel::debug, "stale drop signal ignored",
            {{"reason", reason}, {"signalGeneration", decimal(*generation)}, {"currentGeneration", decimal(generation_)}});
        return;
    }
    log(BusLogLevel::warning, "bus drop signaled",
        {{"reason", reason}, {"state", state_.text()}, {"generation", decimal(generation_)}, {"deviceId", config_.deviceId}});
    if (state_.kind() == BusConnectionState::Kind::connected) setState(BusConnectionState::disconnected());
    if (dropSignal_) std::exchange(dropSignal_, nullptr)->cancel();
}

void BusConnection::handleServerEvent(const std::string& error, std::int64_t generation) {
    log(BusLogLevel::warning, "bus server error",
        {{"error", error}, {"generation", decimal(generation)}, {"deviceId", config_.deviceId}});
}

void BusConnection::countTransportFailure() {
    if (state_.kind() != BusConnectionState::Kind::connected) return;
    if (++transportFailureStreak_ < 3) return;
    transportFailureStreak_ = 0;
    signalDropOnStrand("transportFailureStreak", std::nullopt);
}

}  // namespace tamzil::bus
