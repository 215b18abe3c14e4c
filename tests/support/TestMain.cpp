#include <gtest/gtest.h>
#include <nats/nats.h>

namespace {

// libnats keeps library-wide threads and caches; close them once all tests ran
// so that the leak checker sees only our own leaks.
class NatsLibraryEnvironment : public ::testing::Environment {
public:
    void TearDown() override { nats_CloseAndWait(5000); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new NatsLibraryEnvironment);
    return RUN_ALL_TESTS();
}
