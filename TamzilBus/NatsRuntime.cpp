#include "TamzilBus/NatsRuntime.hpp"

#include <nats/nats.h>
#include <openssl/crypto.h>

namespace tamzil::bus::NatsRuntime {

boost::asio::thread_pool& blockingPool() {
    // Connects, closes, flushes and pings; requests and publishes never come here.
    static boost::asio::thread_pool pool(8);
    return pool;
}

void keepTlsStateAtExit() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

void releaseThreadMemory() { nats_ReleaseThreadMemory(); }

}  // namespace tamzil::bus::NatsRuntime

extern "C" void tamzil_nats_runtime_finish_work() { tamzil::bus::NatsRuntime::blockingPool().join(); }
