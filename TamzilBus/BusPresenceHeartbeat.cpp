#include "TamzilBus/BusPresenceHeartbeat.hpp"
#include "TamzilBus/RunOn.hpp"

#include "TamzilBus/BusConnectionSupport.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::bus {
namespace asio = boost::asio;

std::shared_ptr<BusPresenceHeartbeat> BusPresenceHeartbeat::create(
    const asio::any_io_executor& executor, std::shared_ptr<BusConnection> connection, BusClientType kind,
    std::optional<std::string> apnsTopic, std::optional<BusPresenceRegistration> registration,
    std::optional<BusPresenceNotifications> notifications, BusSeconds interval, std::optional<BusPresenceBattery> battery,
    std::optional<BusPresenceActivity> activity) {
    BusPresenceRecord record{kind,     std::move(apnsTopic), std::move(registration), std::move(notifications),
                             std::move(battery), std::move(activity)};
    return std::shared_ptr<BusPresenceHeartbeat>(
        new BusPresenceHeartbeat(executor, std::move(connection), std::move(record), interval));
}

BusPresenceHeartbeat::BusPresenceHeartbeat(const asio::any_io_executor& executor,
                                           std::shared_ptr<BusConnection> connection, BusPresenceRecord record,
                                           BusSeconds interval)
    : executor_(executor), strand_(asio::make_strand(executor)), connection_(std::move(connection)),
      record_(std::move(record)), interval_(interval) {}

BusPresenceHeartbeat::~BusPresenceHeartbeat() {
    // The loop holds us only weakly; its own flag keeps it from publishing for us again.
    if (task_) *task_->cancelled = true;
}

std::string BusPresenceHeartbeat::subject() const {
    return BusSubjects::presence(connection_->userId(), connection_->deviceId());
}

// Setters ------------------------------------------------------------------------------------

asio::awaitable<void> BusPresenceHeartbeat::setNotifications(std::optional<BusPresenceNotifications> notifications) {
    co_await runOn(strand_, setNotificationsOnStrand(shared_from_this(), std::move(notifications)));
    co_await publishIfConnected();
}

asio::awaitable<void> BusPresenceHeartbeat::setBattery(std::optional<BusPresenceBattery> battery) {
    co_await runOn(strand_, setBatteryOnStrand(shared_from_this(), std::move(battery)));
    co_await publishIfConnected();
}

asio::awaitable<void> BusPresenceHeartbeat::setActivity(BusPresenceActivity activity) {
    co_await runOn(strand_, setActivityOnStrand(shared_from_this(), activity));
    co_await publishIfConnected();
}

asio::awaitable<void> BusPresenceHeartbeat::setNotificationsOnStrand(Self, std::optional<BusPresenceNotifications> value) {
    record_.notifications = std::move(value);
    co_return;
}

asio::awaitable<void> BusPresenceHeartbeat::setBatteryOnStrand(Self, std::optional<BusPresenceBattery> value) {
    record_.battery = std::move(value);
    co_return;
}

asio::awaitable<void> BusPresenceHeartbeat::setActivityOnStrand(Self, BusPresenceActivity value) {
    record_.activity = value;
    co_return;
}

// Records ------------------------------------------------------------------------------------

asio::awaitable<std::string> BusPresenceHeartbeat::encodeOnStrand(Self) { co_return record_.encode(); }

asio::awaitable<std::pair<std::string, std::string>> BusPresenceHeartbeat::buildPresence() {
    std::string payload = co_await runOn(strand_, encodeOnStrand(shared_from_this()));
    co_return std::pair{subject(), std::move(payload)};
}

asio::awaitable<void> BusPresenceHeartbeat::publishNow() { co_await publishIfConnected(); }

asio::awaitable<void> BusPresenceHeartbeat::publishIfConnected() {
    const BusConnectionState state = co_await connection_->state();
    if (state.kind() != BusConnectionState::Kind::connected) co_return;
    co_await publishRecord(weak_from_this(), connection_);
}

asio::awaitable<void> BusPresenceHeartbeat::publishRecord(Weak heartbeat, std::shared_ptr<BusConnection> connection) {
    const auto self = heartbeat.lock();
    if (!self) co_return;
    auto [subject, payload] = co_await self->buildPresence();
    try {
        co_await connection->publish(std::move(subject), std::move(payload));
    } catch (const std::exception&) {
        // Presence is best effort: the next trigger publishes again.
    }
}

asio::awaitable<void> BusPresenceHeartbeat::sendGoodbye() {
    try {
        co_await connection_->publish(subject(), BusPresenceRecord::goodbye(record_.kind));
    } catch (const std::exception&) {
        // Leaving while the connection is down: nobody is there to tell.
    }
}

// The presence loop --------------------------------------------------------------------------

asio::awaitable<void> BusPresenceHeartbeat::start() {
    co_await runOn(strand_, startOnStrand(shared_from_this()));
}

asio::awaitable<void> BusPresenceHeartbeat::startOnStrand(Self) {
    if (task_) co_return;
    LoopTask task;
    // The loop runs off the actor and holds the heartbeat only weakly, the connection strongly.
    // Each coroutine keeps its own signal alive: a signal must outlive the slot it feeds.
    asio::co_spawn(executor_, watchStates(weak_from_this(), connection_, task.cancelled, task.watcherSignal),
                   asio::bind_cancellation_slot(task.watcherSignal->slot(), asio::detached));
    asio::co_spawn(executor_, tick(weak_from_this(), connection_, interval_, task.cancelled, task.timerSignal),
                   asio::bind_cancellation_slot(task.timerSignal->slot(), asio::detached));
    task_ = std::move(task);
}

asio::awaitable<void> BusPresenceHeartbeat::stop() {
    co_await runOn(strand_, stopOnStrand(shared_from_this()));
}

asio::awaitable<void> BusPresenceHeartbeat::stopOnStrand(Self) {
    if (!task_) co_return;
    *task_->cancelled = true;
    // The loop's coroutines run on the plain executor: emit there, not from the strand's thread.
    asio::post(executor_, [task = *task_] {
        task.watcherSignal->emit(asio::cancellation_type::all);
        task.timerSignal->emit(asio::cancellation_type::all);
    });
    task_.reset();
}

asio::awaitable<void> BusPresenceHeartbeat::watchStates(Weak heartbeat, std::shared_ptr<BusConnection> connection,
                                                       std::shared_ptr<std::atomic<bool>> cancelled,
                                                       std::shared_ptr<asio::cancellation_signal>) {
    auto states = connection->stateStream();
    try {
        while (true) {
            const auto state = co_await states.next();
            if (!state || *cancelled) break;
            if (state->kind() == BusConnectionState::Kind::connected) co_await publishRecord(heartbeat, connection);
        }
    } catch (const std::exception&) {
        // Cancelled: dropping the stream ends it on the connection's side.
    }
}

asio::awaitable<void> BusPresenceHeartbeat::tick(Weak heartbeat, std::shared_ptr<BusConnection> connection,
                                                BusSeconds interval, std::shared_ptr<std::atomic<bool>> cancelled,
                                                std::shared_ptr<asio::cancellation_signal>) {
    platform::Timer timer(co_await asio::this_coro::executor, "bus presence tick");
    while (!*cancelled) {
        timer.expires_after(BusConnectionSupport::timerDuration(interval));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));  // an interrupted sleep counts as slept
        if (*cancelled) break;
        const BusConnectionState state = co_await connection->state();
        if (state.kind() == BusConnectionState::Kind::connected) co_await publishRecord(heartbeat, connection);
    }
}

}  // namespace tamzil::bus
