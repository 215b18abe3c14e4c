#pragma once

#include <nats/nats.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tamzil::bus {

// Frees a client's unsubscribed libnats subscriptions once its reader thread can no longer be
// handing one a message. libnats 3.4 looks a subscription up for an incoming message without
// holding a reference, so freeing it while such a message is read crashes the reader. It is
// safe after a round trip to the server that began after the unsubscribe (the reader has
// moved past everything sent before its answer), or once the connection is closed.
class NatsSubscriptionReaper : public std::enable_shared_from_this<NatsSubscriptionReaper> {
public:
    // How long a round trip may take; a connection that does not answer in time keeps its
    // retired subscriptions until the next round trip or its close.
    static constexpr std::int64_t roundTripLimitMs = 1000;

    // The connection must stay until connectionClosed() has returned.
    explicit NatsSubscriptionReaper(natsConnection* connection, std::int64_t roundTripLimit = roundTripLimitMs)
        : connection_(connection), roundTripLimit_(roundTripLimit) {}
    ~NatsSubscriptionReaper();
    NatsSubscriptionReaper(const NatsSubscriptionReaper&) = delete;
    NatsSubscriptionReaper& operator=(const NatsSubscriptionReaper&) = delete;

    // Takes an unsubscribed subscription; it is freed later on the blocking pool, or at once
    // when the connection is already closed. Never blocks.
    void retire(natsSubscription* subscription);
    // Called once the connection's close has returned: waits for a round trip under way (the
    // close ends it at once), frees what waits, and from now on frees at once.
    void connectionClosed();

private:
    void reapAfterRoundTrip();

    natsConnection* connection_;
    const std::int64_t roundTripLimit_;
    std::mutex mutex_;
    std::condition_variable roundTripEnded_;
    bool closed_ = false;
    bool scheduled_ = false;
    bool roundTripUnderWay_ = false;
    std::vector<natsSubscription*> retired_;
};

}  // namespace tamzil::bus
