// HostBus: the presence heartbeat's inputs, the push token, the battery and activity loops.
#include "Tamzil_Host/HostBus/HostBus.hpp"

#include "tamzil/v1/agent/agent_turn.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t awayAfterSeconds = 300;

struct ActivityKey {
    bool away;
    bool displayAsleep;
    friend bool operator==(const ActivityKey&, const ActivityKey&) = default;
};

ActivityKey keyOf(const bus::BusPresenceActivity& sample) {
    return {sample.idleSeconds >= awayAfterSeconds, sample.displayAsleep};
}

bus::BusPresenceNotifications apnNotifications(std::string token) { return {"apn", std::move(token), false}; }

// Sleeps on the current executor; false when the sleep was interrupted.
asio::awaitable<bool> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

}  // namespace

std::shared_ptr<bus::BusPresenceHeartbeat> HostBus::makeHeartbeat(const std::shared_ptr<bus::BusConnection>& connection) {
    const auto& presence = deps_.presence;
    std::optional<bus::BusPresenceRegistration> registration;
    if (presence.registration) registration = presence.registration();
    std::optional<bus::BusPresenceNotifications> notifications;
    {
        std::lock_guard lock(lock_);
        if (pushToken_ && !pushToken_->empty()) notifications = apnNotifications(*pushToken_);
    }
    const auto battery = presence.battery ? presence.battery() : std::nullopt;
    std::optional<bus::BusPresenceActivity> activity;
    if (presence.activity) activity = presence.activity();
    const double interval = std::chrono::duration<double>(deps_.timing.presenceInterval).count();
    return bus::BusPresenceHeartbeat::create(deps_.executor, connection, bus::BusClientType::host, presence.pushTopic,
                                             registration, notifications, bus::BusSeconds(interval), battery, activity);
}

void HostBus::setPushToken(std::string token) {
    std::shared_ptr<bus::BusPresenceHeartbeat> heartbeat;
    {
        std::lock_guard lock(lock_);
        pushToken_ = token;
        heartbeat = session_.heartbeat;
    }
    if (heartbeat && !token.empty()) asio::co_spawn(main_, sendNotifications(heartbeat, std::move(token)), asio::detached);
}

asio::awaitable<void> HostBus::sendNotifications(std::shared_ptr<bus::BusPresenceHeartbeat> heartbeat, std::string token) {
    co_await heartbeat->setNotifications(apnNotifications(std::move(token)));
}

void HostBus::noteAgentActivity(int agentKind) {
    namespace agent = v1::agent;
    std::optional<std::string> name;
    switch (agentKind) {
        case agent::AGENT_KIND_CODEX: name = "codex"; break;
        case agent::AGENT_KIND_CLAUDE: name = "claude"; break;
        case agent::AGENT_KIND_COPILOT: name = "copilot"; break;
        case agent::AGENT_KIND_CURSOR: name = "cursor"; break;
        default: return;
    }
    const auto user = activeUserId();
    if (!user || !deps_.hooks.noteUsageActivity) return;
    asio::post(main_, [weak = weak_from_this(), user = *user, name] {
        if (const auto self = weak.lock()) self->deps_.hooks.noteUsageActivity(user, name);
    });
}

asio::awaitable<void> HostBus::batteryLoop(Weak weak, std::shared_ptr<bus::BusPresenceHeartbeat> heartbeat,
                                           HostTask::CancelledFlag cancelled) {
    std::function<std::optional<bus::BusPresenceBattery>()> read;
    std::chrono::milliseconds interval{};
    if (const auto self = weak.lock()) {
        read = self->deps_.presence.battery;
        interval = self->deps_.timing.batteryInterval;
    }
    if (!read) co_return;
    auto last = read();
    for (;;) {
        if (cancelled->load()) co_return;
        const bool slept = co_await pause(interval);
        if (!slept || cancelled->load()) co_return;
        auto current = read();
        if (current && current != last) {
            co_await heartbeat->setBattery(current);
            if (const auto self = weak.lock())
                self->note("info", "battery telemetry changed", "isPresent", current->isPresent, "levelPercent", current->levelPercent, "isCharging", current->isCharging, "powerSource", current->powerSource);
            last = current;
        } else if (!current && last) {
            co_await heartbeat->setBattery(std::nullopt);
            last.reset();
        }
    }
}

asio::awaitable<void> HostBus::activityLoop(Weak weak, std::shared_ptr<bus::BusPresenceHeartbeat> heartbeat,
                                            HostTask::CancelledFlag cancelled) {
    std::function<bus::BusPresenceActivity()> sample;
    std::chrono::milliseconds interval{};
    if (const auto self = weak.lock()) {
        sample = self->deps_.presence.activity;
        interval = self->deps_.timing.activityInterval;
    }
    if (!sample) co_return;
    auto first = sample();
    ActivityKey key = keyOf(first);
    co_await heartbeat->setActivity(first);
    for (;;) {
        if (cancelled->load()) co_return;
        const bool slept = co_await pause(interval);
        if (!slept || cancelled->load()) co_return;
        const auto current = sample();
        const ActivityKey currentKey = keyOf(current);
        if (const auto self = weak.lock())
            self->note("info", "user activity sample", "idleSeconds", current.idleSeconds, "displayAsleep", current.displayAsleep, "away", currentKey.away);
        if (currentKey != key) co_await heartbeat->setActivity(current);
        key = currentKey;
    }
}

}  // namespace tamzil::host
