#include <gtest/gtest.h>
#include <nats/nats.h>
#include <openssl/crypto.h>

// Defined by the bus library in the suites that link it, absent (null) in the others.
extern "C" __attribute__((weak)) void tamzil_nats_runtime_finish_work();

namespace {

// libnats keeps library-wide threads and caches; close them once all tests ran
// so that the leak checker sees only our own leaks.
class NatsLibraryEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        // Detached closes may still be under way; a connection they hold would count as a leak.
        if (tamzil_nats_runtime_finish_work != nullptr) tamzil_nats_runtime_finish_work();
        nats_CloseAndWait(5000);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // As NatsRuntime::keepTlsStateAtExit: libnats frees its TLS state itself when it closes.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new NatsLibraryEnvironment);
    return RUN_ALL_TESTS();
}
