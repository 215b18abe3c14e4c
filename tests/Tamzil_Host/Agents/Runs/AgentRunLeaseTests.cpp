// A turn's watch lease on the real file watchers: taken before the launch, given back when the turn ends.
#include "ScriptedAgentDriver.hpp"

#include "tests/Tamzil_Host/Terminals/RecordingPublishing.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>

namespace tamzil::agents {
namespace {

namespace asio = boost::asio;

class AgentRunLeaseTest : public ::testing::Test {
protected:
    AgentRunLeaseTest() {
        std::filesystem::create_directories(root);
        useAgentStartPhaseLog(traces->makeHandle("test", "AgentStart"));
        watchers::WatcherRegistry::Dependencies watching;
        watching.ioExecutor = io.executor();
        watching.blockingExecutor = pool.get_executor();
        watching.mirror = mirror;
        watching.publishing = std::make_shared<tamzil::testing::RecordingPublishing>();
        watching.userDefaultsFile = home.path() / "config" / "defaults.json";
        watching.hostDeviceId = "host-device";
        watching.logger = logger.get();
        watching.plainLog = plain->makeHandle("test", "watcher");
        registry = watchers::WatcherRegistry::create(std::move(watching));

        AgentRunServices services;
        services.mainExecutor = asio::make_strand(io.executor());
        services.processExecutor = io.executor();
        services.acquireWatchLease = [registry = registry](v1::Workspace workspace, std::string directory) {
            return registry->acquireAgentStartupLease(std::move(workspace), std::move(directory));
        };
        services.releaseWatchLease = [this](const std::string& token) {
            asio::post(pool, [this, token] { released.set_value(registry->releaseLease(token)); });
        };
        services.logger = logger;
        engine = AgentRunEngine::make(std::move(services));
    }
    ~AgentRunLeaseTest() override {
        engine->cancelAll();
        registry->stopAll();
        // The registry's own timers hold the pool while it lives.
        engine.reset();
        registry.reset();
        io.settle();
        pool.join();
        mirror->close();
        useAgentStartPhaseLog(nullptr);
    }

    tamzil::testing::TemporaryDirectory home;
    std::filesystem::path root = std::filesystem::canonical(home.path()) / "work";
    tamzil::testing::IoThread io;
    asio::thread_pool pool{2};
    std::shared_ptr<platform::CapturingSystemLog> plain = std::make_shared<platform::CapturingSystemLog>();
    std::shared_ptr<platform::CapturingSystemLog> traces = std::make_shared<platform::CapturingSystemLog>();
    std::shared_ptr<host::RemoteLogger> logger = std::make_shared<host::RemoteLogger>(std::make_shared<platform::CapturingSystemLog>());
    std::shared_ptr<files::FileMirror> mirror = std::make_shared<files::FileMirror>(home.path() / "support" / "files.db");
    std::shared_ptr<watchers::WatcherRegistry> registry;
    std::shared_ptr<AgentRunEngine> engine;
    std::promise<bool> released;
};

TEST_F(AgentRunLeaseTest, TheTurnHoldsAWatchLeaseUntilItEnds) {
    v1::agent::AgentTurnStart start;
    start.mutable_workspace()->set_cwd(root.string());
    start.set_prompt("go");
    start.set_provider_options_json(R"({"script":"echo '{\"type\":\"done\"}'"})");
    auto sink = std::make_shared<turn_tests::RecordingSink>();
    auto driver = std::make_shared<turn_tests::ScriptedAgentDriver>(turn_tests::ScriptedAgentDriver::Behaviour{});
    asio::co_spawn(io.executor(), engine->start("leased", start, sink, driver), asio::use_future).get();
    ASSERT_TRUE(sink->waitForDone());
    auto wasReleased = released.get_future();
    ASSERT_EQ(wasReleased.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The release found the lease the start took: the watch ended with the turn.
    EXPECT_TRUE(wasReleased.get());
    const auto watchLines = plain->lines();
    EXPECT_NE(std::find(watchLines.begin(), watchLines.end(), "[Watch] agent startup lease acquired without ready wait for " + root.string()),
              watchLines.end());
    const auto lines = traces->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("[AgentStart claude leased] watch ready dt=", 0), 0u);
    EXPECT_NE(lines[0].find(" token=acquired"), std::string::npos);
}

}  // namespace
}  // namespace tamzil::agents
