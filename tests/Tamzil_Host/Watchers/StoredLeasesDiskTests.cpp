// The stored client leases on a state disk that does not answer: a session start's read of them is bounded.
#include "Platform/Files/UserDefaults.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Watchers/ClientLeaseStore.hpp"
#include "tests/Tamzil_Host/Watchers/WatcherFixture.hpp"
#include "tests/support/FuseMirror.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <string>

namespace tamzil::watchers::testing {
namespace {

namespace asio = boost::asio;

// The user defaults that hold the leases, on a mount whose reads hang on command.
class StoredLeasesDiskTest : public WatcherTest {
protected:
    void SetUp() override {
        if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
        stateDisk = std::make_unique<tamzil::testing::FuseMirror>();
        std::string bytes;
        workspace().SerializeToString(&bytes);
        const auto inAnHour = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  (std::chrono::system_clock::now() + 1h).time_since_epoch()).count();
        platform::UserDefaults(stateDisk->backing() / "defaults.json")
            .set(ClientLeaseStore::key,
                 ClientLeaseStore::encode({{"STORED", root, bytes, "user1.phoneB", "phoneB", inAnHour}}));
        WatcherRegistry::Dependencies dependencies;
        dependencies.ioExecutor = io.executor();
        dependencies.blockingExecutor = pool.get_executor();
        dependencies.mirror = mirror;
        dependencies.publishing = publishing;
        dependencies.git = gitService;
        dependencies.userDefaultsFile = defaultsFile();
        dependencies.hostDeviceId = "host-device";
        dependencies.logger = &logger;
        dependencies.plainLog = plainLog->makeHandle("app.tamzil.Tamzil-Host", "plain");
        registry = WatcherRegistry::create(std::move(dependencies));
    }

    std::filesystem::path defaultsFile() const { return stateDisk->root() / "defaults.json"; }

    bool logged(const std::string& line) const {
        const auto lines = plainLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // A ping on the loop the restore awaits on, and a phone's watch of the workspace.
    std::string othersAnswered() {
        const auto pinged = std::make_shared<std::promise<void>>();
        asio::post(io.executor(), [pinged] { pinged->set_value(); });
        if (pinged->get_future().wait_for(30s) != std::future_status::ready) return "no ping";
        bus::BusRequestContext context;
        context.fromDevice = "phoneA";
        v1::fs::WatchStartRequest request;
        *request.mutable_workspace() = workspace();
        auto granted = asio::co_spawn(io.executor(),
                                      registry->methodRows().at("watch_start")(request.SerializeAsString(), context, "user1"),
                                      asio::use_future);
        if (granted.wait_for(30s) != std::future_status::ready) return "watch unanswered";
        v1::fs::WatchStartResponse response;
        return response.ParseFromString(granted.get().payload) && response.watch_id().size() == 36 ? "answered"
                                                                                                  : "watch refused";
    }

};

// At a session's start the stored leases are read on their file's lane: with that read hung,
// the loop and the phones' watches go on, and at its bound the restore ends, saying which file
// did not answer.
TEST_F(StoredLeasesDiskTest, ASessionStartWhoseStoredLeasesDoNotAnswerEndsItsRestoreAtTheBoundWithThePath) {
    platform::TimerClock::Hold hold;
    stateDisk->hang("getattr,open,read", "/");
    registry->restoreClientLeasesSoon("user1");
    const bool blocked = stateDisk->waitUntilBlocked(1);
    const std::string others = blocked ? othersAnswered() : "not blocked";
    const bool bounded = others == "answered" && hold.awaitAndExpire(ClientLeaseStore::loadBoundTimerName, 1);
    const std::string failed = "[Watch] restoring client watches failed: the stored client watches were not read "
                               "within 10 s: " + defaultsFile().string();
    const bool said = bounded && waitUntil([&] { return logged(failed); });
    stateDisk->release();
    EXPECT_EQ(others, "answered");
    ASSERT_TRUE(bounded) << "the read of the stored leases was not bounded";
    EXPECT_TRUE(said) << ::testing::PrintToString(plainLines());
}

}  // namespace
}  // namespace tamzil::watchers::testing
