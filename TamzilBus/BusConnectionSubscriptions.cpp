#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/RunOn.hpp"

#include "TamzilBus/BusConnectionSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::bus {

namespace asio = boost::asio;
using namespace BusConnectionSupport;

namespace {

constexpr std::size_t transientLimit = 32;
constexpr std::string_view pendingLimitMessage = "preview stream consumer exceeded its pending frame limit";

}  // namespace

BusStream<BusMessage> BusConnection::subscribe(std::string subject, std::optional<std::string> queue) {
    const Id id = newId();
    auto [stream, source] = BusStream<BusMessage>::make(strand_, std::nullopt, [weak = weak_from_this(), id] {
        if (const auto self = weak.lock())
            asio::post(self->strand_, [weak, id] {
                if (const auto owner = weak.lock()) owner->unsubscribe(id);
            });
    });
    SubRecord record{std::move(subject), std::move(queue), source, {}, std::nullopt, nullptr};
    asio::post(strand_, [self = shared_from_this(), id, record = std::move(record)]() mutable {
        self->subscribeOnStrand(id, std::move(record));
    });
    return std::move(stream);
}

BusSubscriptionHandle BusConnection::subscribeDirect(std::string subject, std::optional<std::string> queue,
                                                     NatsSubscription::DirectReceiver onMessage) {
    const Id id = newId();
    SubRecord record{std::move(subject), std::move(queue), {}, std::move(onMessage), std::nullopt, nullptr};
    asio::post(strand_, [self = shared_from_this(), id, record = std::move(record)]() mutable {
        self->subscribeOnStrand(id, std::move(record));
    });
    // The strand runs the unsubscribe after the subscribe it follows.
    return BusSubscriptionHandle([weak = weak_from_this(), id] {
        if (const auto self = weak.lock())
            asio::post(self->strand_, [weak, id] {
                if (const auto owner = weak.lock()) owner->unsubscribe(id);
            });
    });
}

void BusConnection::subscribeOnStrand(Id id, SubRecord record) {
    if (!record.direct && record.continuation.ended()) return;
    auto& stored = subscriptions_.emplace(id, std::move(record)).first->second;
    if (client_ && state_.kind() == BusConnectionState::Kind::connected) startKeptPump(id, stored, client_);
}

// The interest goes to the server here, not when the pump first runs: a flush asked after a
// subscribe is then answered only once the server has it, so what is published next is seen.
void BusConnection::startKeptPump(Id id, SubRecord& record, const std::shared_ptr<NatsClient>& client) {
    if (record.pump) record.pump->cancel();
    record.busSubscription.reset();
    Task task;
    record.pump = task;
    KeptOpening opening = openKept(record, task, client);
    record.busSubscription = opening.subscription;
    spawn(keptPump(shared_from_this(), task, id, std::move(opening)), task);
}

BusConnection::KeptOpening BusConnection::openKept(const SubRecord& record, const Task& task,
                                                   const std::shared_ptr<NatsClient>& client) {
    KeptOpening opening{{{"subject", record.subject}, {"queue", record.queue.value_or("")}, {"generation", decimal(generation_)}},
                        generation_, nullptr, std::nullopt};
    NatsSubscription::DirectReceiver direct;
    if (record.direct)
        direct = [receiver = record.direct, cancelled = task.cancelled](NatsDelivery message) {
            if (!*cancelled) receiver(std::move(message));
        };
    log(BusLogLevel::debug, "bus subscribe start", opening.metadata);
    try {
        opening.subscription = client->subscribe(strand_, record.subject, record.queue, std::move(direct));
    } catch (const NatsError& error) {
        opening.failure = error;
        return opening;
    }
    log(BusLogLevel::debug, "bus subscribe active", opening.metadata);
    return opening;
}

asio::awaitable<void> BusConnection::keptPump([[maybe_unused]] std::shared_ptr<BusConnection> self, Task task, Id id,
                                              KeptOpening opening) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto found = subscriptions_.find(id);
    if (found == subscriptions_.end() || *task.cancelled) co_return;
    const std::string subject = found->second.subject;
    const BusStreamSource<BusMessage> continuation = found->second.continuation;
    std::optional<NatsError> failure = std::move(opening.failure);
    if (const auto subscription = opening.subscription) {
        for (;;) {
            NatsSubscriptionEvent event;
            try {
                event = co_await subscription->next();
            } catch (const boost::system::system_error&) {
                co_return;  // cancelled
            }
            if (*task.cancelled) co_return;
            if (event.kind == NatsSubscriptionEvent::Kind::message) {
                continuation.yield(std::move(event.message));
                continue;
            }
            if (event.kind == NatsSubscriptionEvent::Kind::ended) {
                signalDropOnStrand("subscription ended: " + subject, opening.generation);
                co_return;
            }
            failure = event.error;
            break;
        }
    }
    BusLogMetadata withError = opening.metadata;
    withError["error"] = failure ? failure->what() : "subscription failed";
    log(BusLogLevel::warning, "bus subscription ended with error", withError);
    // A refusal for lack of permission would only come back after a reconnect.
    if ((!failure || !failure->isPermission()) && !*task.cancelled)
        signalDropOnStrand("subscription ended: " + subject, opening.generation);
}

void BusConnection::unsubscribe(Id id) {
    const auto found = subscriptions_.find(id);
    if (found == subscriptions_.end()) return;
    if (found->second.pump) found->second.pump->cancel();
    // Off the bus at once: a forgotten queue member must not swallow messages meant for others.
    if (found->second.busSubscription) found->second.busSubscription->unsubscribe();
    subscriptions_.erase(found);
}

void BusConnection::resubscribeAll(const std::shared_ptr<NatsClient>& client) {
    for (auto& [id, record] : subscriptions_) startKeptPump(id, record, client);
}

void BusConnection::cancelKeptPumps() {
    for (auto& [id, record] : subscriptions_) {
        if (record.pump) record.pump->cancel();
        record.pump.reset();
        record.busSubscription.reset();
    }
}

asio::awaitable<BusStream<BusMessage>> BusConnection::subscribeTransient(std::string subject) {
    co_return co_await runOn(strand_, subscribeTransientOnStrand(std::move(subject)));
}

asio::awaitable<BusStream<BusMessage>> BusConnection::subscribeTransientOnStrand(std::string subject) {
    auto self = shared_from_this();
    if (!client_ || state_.kind() != BusConnectionState::Kind::connected) throw BusError::notConnected();
    const std::int64_t generation = generation_;
    const auto client = client_;
    const Id id = newId();
    auto [stream, source] = BusStream<BusMessage>::make(strand_, transientLimit, [weak = weak_from_this(), id] {
        if (const auto owner = weak.lock())
            asio::post(owner->strand_, [weak, id] {
                if (const auto connection = weak.lock()) connection->removeTransient(id);
            });
    });
    transientSubscriptions_.emplace(id, TransientSubscription{subject, source, std::nullopt, nullptr});

    std::shared_ptr<NatsSubscription> subscription;
    try {
        subscription = client->subscribe(strand_, subject, std::nullopt);
    } catch (const NatsError&) {
        source.finish(std::current_exception());
        removeTransient(id);
        throw;
    }
    std::exception_ptr failure;
    try {
        co_await client->flush();
    } catch (...) {
        failure = std::current_exception();
    }
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (!failure && cancellation.cancelled() != asio::cancellation_type::none)
        failure = std::make_exception_ptr(cancellationError());
    if (!failure) {
        const auto found = transientSubscriptions_.find(id);
        if (state_.kind() == BusConnectionState::Kind::connected && generation_ == generation &&
            found != transientSubscriptions_.end() && !source.ended()) {
            Task task;
            found->second.pump = task;
            found->second.busSubscription = subscription;
            spawn(transientPump(shared_from_this(), task, id, subscription), task);
            co_return std::move(stream);
        }
        failure = std::make_exception_ptr(BusError::notConnected());
    }
    subscription->unsubscribe();
    source.finish(failure);
    removeTransient(id);
    std::rethrow_exception(failure);
}

asio::awaitable<void> BusConnection::transientPump([[maybe_unused]] std::shared_ptr<BusConnection> self, Task task, Id id,
                                                   std::shared_ptr<NatsSubscription> subscription) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto found = transientSubscriptions_.find(id);
    if (found == transientSubscriptions_.end()) {
        subscription->unsubscribe();
        co_return;
    }
    const BusStreamSource<BusMessage> continuation = found->second.continuation;
    const std::string subject = found->second.subject;  // the entry may be gone after an await
    std::exception_ptr endError;
    bool finish = true;
    for (;;) {
        NatsSubscriptionEvent event;
        try {
            event = co_await subscription->next();
        } catch (const boost::system::system_error&) {
            endError = std::make_exception_ptr(cancellationError());
            break;
        }
        if (event.kind == NatsSubscriptionEvent::Kind::ended) {
            endError = std::make_exception_ptr(BusError::notConnected());
            break;
        }
        if (event.kind == NatsSubscriptionEvent::Kind::failed) {
            endError = std::make_exception_ptr(*event.error);
            break;
        }
        if (*task.cancelled) {
            endError = std::make_exception_ptr(cancellationError());
            break;
        }
        const BusStreamYield answer = continuation.yield(std::move(event.message));
        if (answer == BusStreamYield::taken) continue;
        if (answer == BusStreamYield::full) {
            endError = std::make_exception_ptr(BusError::application(std::string(pendingLimitMessage), BusErrorCode::payloadTooLarge));
            log(BusLogLevel::warning, "bus transient stream over its limit",
                {{"subject", subject}, {"limit", decimal(static_cast<std::int64_t>(transientLimit))}});
        } else
            finish = false;
        break;
    }
    if (finish) {
        continuation.finish(endError);
        removeTransient(id);
    }
    subscription->unsubscribe();
}

void BusConnection::removeTransient(Id id) {
    const auto found = transientSubscriptions_.find(id);
    if (found == transientSubscriptions_.end()) return;
    if (found->second.pump) found->second.pump->cancel();
    transientSubscriptions_.erase(found);
}

void BusConnection::finishTransientSubscription(std::string subject) {
    asio::post(strand_, [self = shared_from_this(), subject = std::move(subject)] { self->finishTransientOnStrand(subject); });
}

void BusConnection::finishTransientOnStrand(const std::string& subject) {
    for (auto entry = transientSubscriptions_.begin(); entry != transientSubscriptions_.end();) {
        if (entry->second.subject != subject) {
            ++entry;
            continue;
        }
        entry->second.continuation.finish();
        if (entry->second.pump) entry->second.pump->cancel();
        entry = transientSubscriptions_.erase(entry);
    }
}

void BusConnection::finishAllTransientSubscriptions() {
    auto former = std::exchange(transientSubscriptions_, {});
    for (auto& [id, subscription] : former) {
        subscription.continuation.finish(std::make_exception_ptr(BusError::notConnected()));
        if (subscription.pump) subscription.pump->cancel();
    }
}

}  // namespace tamzil::bus
