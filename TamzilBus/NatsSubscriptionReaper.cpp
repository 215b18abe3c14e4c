#include "TamzilBus/NatsSubscriptionReaper.hpp"

#include "TamzilBus/NatsRuntime.hpp"

#include <boost/asio/post.hpp>

namespace tamzil::bus {
namespace {

void destroyAll(const std::vector<natsSubscription*>& subscriptions) {
    for (natsSubscription* subscription : subscriptions) natsSubscription_Destroy(subscription);
}

}  // namespace

NatsSubscriptionReaper::~NatsSubscriptionReaper() {
    // Only a connection that never closed leaves some here; libnats keeps each one's
    // connection alive until it is freed, and nothing reads for it any more.
    destroyAll(retired_);
}

void NatsSubscriptionReaper::retire(natsSubscription* subscription) {
    bool closed = false;
    {
        std::lock_guard lock(mutex_);
        closed = closed_;
        if (!closed) {
            retired_.push_back(subscription);
            if (scheduled_) return;
            scheduled_ = true;
        }
    }
    if (closed) {
        natsSubscription_Destroy(subscription);
        return;
    }
    boost::asio::post(NatsRuntime::blockingPool(), [self = shared_from_this()] {
        self->reapAfterRoundTrip();
        NatsRuntime::releaseThreadMemory();
    });
}

void NatsSubscriptionReaper::connectionClosed() {
    std::vector<natsSubscription*> waiting;
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        roundTripEnded_.wait(lock, [this] { return !roundTripUnderWay_; });
        waiting.swap(retired_);
    }
    destroyAll(waiting);
}

void NatsSubscriptionReaper::reapAfterRoundTrip() {
    std::vector<natsSubscription*> batch;
    {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        if (closed_ || retired_.empty()) return;
        batch.swap(retired_);
        roundTripUnderWay_ = true;
    }
    const bool answered = natsConnection_FlushTimeout(connection_, roundTripLimit_) == NATS_OK;
    {
        std::lock_guard lock(mutex_);
        roundTripUnderWay_ = false;
        roundTripEnded_.notify_all();
        // Unanswered on a live connection: they wait for the next round trip or the close.
        if (!answered && !closed_) {
            retired_.insert(retired_.end(), batch.begin(), batch.end());
            return;
        }
    }
    destroyAll(batch);
}

}  // namespace tamzil::bus
