#include "TamzilBus/NatsRuntime.hpp"

#include <nats/nats.h>

namespace tamzil::bus::NatsRuntime {

boost::asio::thread_pool& blockingPool() {
    // Connects, closes, flushes and pings; requests and publishes never come here.
    static boost::asio::thread_pool pool(8);
    return pool;
}

void releaseThreadMemory() { nats_ReleaseThreadMemory(); }

}  // namespace tamzil::bus::NatsRuntime
