#include "TamzilBus/NatsRuntime.hpp"

#include <nats/nats.h>

namespace tamzil::bus::NatsRuntime {

boost::asio::thread_pool& blockingPool() {
    // Each blocking request holds a thread for up to its time-out.
    static boost::asio::thread_pool pool(8);
    return pool;
}

void releaseThreadMemory() { nats_ReleaseThreadMemory(); }

}  // namespace tamzil::bus::NatsRuntime
