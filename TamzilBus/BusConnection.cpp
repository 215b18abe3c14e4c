#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/RunOn.hpp"

#include "TamzilBus/BusConnectionSupport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::bus {

namespace asio = boost::asio;
using namespace BusConnectionSupport;

BusLogMetadata asMetadata(const BusConnectionDiagnostics& diagnostics) {
    return {{"state", diagnostics.state.text()},
            {"generation", decimal(diagnostics.generation)},
            {"transportFailureStreak", decimal(diagnostics.transportFailureStreak)},
            {"stopped", boolText(diagnostics.stopped)}};
}

void BusConnection::Task::cancel() const {
    if (*cancelled) return;
    *cancelled = true;
    signal->emit(asio::cancellation_type::terminal);
}

std::shared_ptr<BusConnection> BusConnection::create(const asio::any_io_executor& executor, BusConnectionConfig config) {
    return std::shared_ptr<BusConnection>(new BusConnection(executor, std::move(config)));
}

BusConnection::BusConnection(const asio::any_io_executor& executor, BusConnectionConfig config)
    : config_(std::move(config)), strand_(asio::make_strand(executor)), durableHeld_(config_.durableHeldBudgetBytes) {}

BusConnection::~BusConnection() {
    // The lane tasks hold the connection only weakly; closing their inputs ends them.
    for (auto lane : {laneContinuation_, durableLaneContinuation_})
        if (lane) asio::post(strand_, [lane] { lane->close(); });
    // Producers held back for this connection's frames must not wait for a connection that is gone.
    releaseOrderedDrainWaiters();
}

void BusConnection::log(BusLogLevel level, const std::string& message, BusLogMetadata metadata) const {
    if (config_.log) config_.log(level, message, metadata);
}

void BusConnection::spawn(asio::awaitable<void> body, const Task& task) {
    asio::co_spawn(strand_, std::move(body),
                   asio::bind_cancellation_slot(task.signal->slot(), [weak = weak_from_this()](std::exception_ptr error) {
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& failure) {
                           if (const auto self = weak.lock())
                               self->log(BusLogLevel::error, "bus task failed", {{"error", failure.what()}});
                       }
                   }));
}

asio::awaitable<void> BusConnection::sleepScaled(BusSeconds duration) {
    asio::steady_timer timer(strand_, timerDuration(duration * pauseScale_));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

BusConnection::Link BusConnection::currentLink() const {
    std::lock_guard lock(linkMutex_);
    return link_;
}

void BusConnection::resetTransportFailureStreak() {
    // Most successes find it at 0 already: leave the shared line alone then.
    if (transportFailureStreak_.load(std::memory_order_relaxed) != 0) transportFailureStreak_ = 0;
}

void BusConnection::setState(BusConnectionState next) {
    const BusConnectionState previous = std::exchange(state_, std::move(next));
    {
        const bool up = state_.kind() == BusConnectionState::Kind::connected && client_;
        std::lock_guard lock(linkMutex_);
        link_ = up ? Link{client_, generation_} : Link{};
    }
    if (state_ == previous) return;
    if (state_.kind() != BusConnectionState::Kind::connected) finishAllTransientSubscriptions();
    for (const auto& [id, continuation] : stateContinuations_) continuation.yield(state_);
    if (state_.kind() == BusConnectionState::Kind::connected) {
        auto waiters = std::exchange(connectedWaiters_, {});
        for (const auto& [id, waiter] : waiters) waiter->cancel();
    }
}

void BusConnection::start() { asio::post(strand_, [self = shared_from_this()] { self->startOnStrand(); }); }

void BusConnection::startOnStrand() {
    stopped_ = false;
    if (runTask_) return;
    startClientLane();
    startDurableLane();
    Task task;
    runTask_ = task;
    spawn(runLoop(shared_from_this(), task), task);
}

void BusConnection::kick(std::string reason) {
    asio::post(strand_, [self = shared_from_this(), reason = std::move(reason)] { self->kickOnStrand(reason); });
}

void BusConnection::kickOnStrand(const std::string& reason) {
    stopped_ = false;
    if (!runTask_) {
        log(BusLogLevel::info, "bus kick — loop not running, starting", {{"reason", reason}});
        startOnStrand();
    } else if (state_.kind() == BusConnectionState::Kind::connected) {
        log(BusLogLevel::info, "bus kick — forcing reconnect off a possibly-dead socket",
            {{"reason", reason}, {"deviceId", config_.deviceId}});
        signalDropOnStrand(reason, std::nullopt);
    } else {
        log(BusLogLevel::debug, "bus kick — already (re)connecting", {{"reason", reason}, {"state", state_.text()}});
    }
}

asio::awaitable<void> BusConnection::stop() {
    co_await runOn(strand_, stopOnStrand());
}

asio::awaitable<void> BusConnection::stopOnStrand() {
    auto self = shared_from_this();
    finishAllTransientSubscriptions();
    stopped_ = true;
    if (runTask_) std::exchange(runTask_, std::nullopt)->cancel();
    if (dropSignal_) std::exchange(dropSignal_, nullptr)->cancel();
    cancelKeptPumps();
    if (auto client = client_) {
        try {
            co_await client->close();
        } catch (const std::exception& failure) {
            log(BusLogLevel::debug, "bus close failed", {{"error", failure.what()}});
        }
        client_.reset();
    }
    auto waiters = std::exchange(connectedWaiters_, {});
    for (const auto& [id, waiter] : waiters) waiter->cancel();
    setState(BusConnectionState::idle());
    // A stopped connection drops what it holds: producers held back for it go on.
    releaseOrderedDrainWaiters();
    reportDurableDropsOnStrand();
}

asio::awaitable<bool> BusConnection::probe(BusSeconds timeout) {
    co_return co_await runOn(strand_, probeOnStrand(timeout));
}

asio::awaitable<bool> BusConnection::probeOnStrand(BusSeconds timeout) {
    auto self = shared_from_this();
    if (!client_ || state_.kind() != BusConnectionState::Kind::connected) co_return false;
    const auto startTime = std::chrono::steady_clock::now();
    // The first of the ping and the timer decides; the other one's answer is lost.
    using Outcome = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
    auto outcome = std::make_shared<Outcome>(strand_, 1);
    client_->ping([outcome](bool alive) { outcome->try_send(boost::system::error_code{}, alive); });
    auto timer = std::make_shared<asio::steady_timer>(strand_, timerDuration(timeout));
    timer->async_wait([outcome, timer](boost::system::error_code) { outcome->try_send(boost::system::error_code{}, false); });
    bool alive = false;
    try {
        alive = co_await outcome->async_receive(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        timer->cancel();
        co_return false;
    }
    timer->cancel();
    const auto elapsed = std::chrono::steady_clock::now() - startTime;
    log(alive ? BusLogLevel::debug : BusLogLevel::info, "bus probe",
        {{"alive", boolText(alive)}, {"ms", decimal(wholeMilliseconds(elapsed))}});
    if (alive) transportFailureStreak_ = 0;
    co_return alive;
}

asio::awaitable<void> BusConnection::waitUntilConnected() {
    co_await runOn(strand_, waitConnectedOnStrand());
}

asio::awaitable<void> BusConnection::waitConnectedOnStrand(platform::TimerClock::time_point until) {
    if (state_.kind() == BusConnectionState::Kind::connected) co_return;
    const Id id = newId();
    auto waiter = std::make_shared<platform::Timer>(strand_, "bus connection wait");
    waiter->expires_at(until);
    connectedWaiters_.emplace(id, waiter);
    // Ends at the deadline, or by a cancel: from the state change, from stop, or from the caller's cancellation.
    boost::system::error_code ignored;
    try {
        co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    } catch (...) {
        connectedWaiters_.erase(id);
        co_return;
    }
    connectedWaiters_.erase(id);
}

asio::awaitable<bool> BusConnection::waitUntilConnected(BusSeconds timeout) {
    co_return co_await runOn(strand_, waitConnectedForOnStrand(timeout));
}

asio::awaitable<bool> BusConnection::waitConnectedForOnStrand(BusSeconds timeout) {
    if (state_.kind() == BusConnectionState::Kind::connected) co_return true;
    if (timeout.count() <= 0) co_return false;
    co_await waitConnectedOnStrand(platform::TimerClock::now() + timerDuration(timeout));
    co_return state_.kind() == BusConnectionState::Kind::connected;
}

BusStream<BusConnectionState> BusConnection::stateStream() {
    const Id id = newId();
    auto [stream, source] = BusStream<BusConnectionState>::make(strand_, std::nullopt, [weak = weak_from_this(), id] {
        if (const auto self = weak.lock())
            asio::post(self->strand_, [weak, id] {
                if (const auto owner = weak.lock()) owner->stateContinuations_.erase(id);
            });
    });
    asio::post(strand_, [self = shared_from_this(), id, source = source] {
        if (source.ended()) return;
        self->stateContinuations_.emplace(id, source);
        source.yield(self->state_);
    });
    return std::move(stream);
}

asio::awaitable<BusConnectionDiagnostics> BusConnection::diagnostics() {
    co_return co_await runOn(strand_, diagnosticsCoroutine(shared_from_this()));
}

asio::awaitable<BusConnectionDiagnostics> BusConnection::diagnosticsCoroutine(std::shared_ptr<BusConnection> self) {
    co_return self->diagnosticsOnStrand();
}

BusConnectionDiagnostics BusConnection::diagnosticsOnStrand() const {
    return BusConnectionDiagnostics{state_, generation_, transportFailureStreak_.load(), stopped_};
}

asio::awaitable<BusConnectionState> BusConnection::state() {
    const BusConnectionDiagnostics snapshot = co_await diagnostics();
    co_return snapshot.state;
}

}  // namespace tamzil::bus
