// A start cancelled while its launch is prepared leaves nothing of that launch behind in its driver.
#include "tests/Tamzil_Host/AgentDrivers/Codex/CodexDriverTestSupport.hpp"
#include "tests/Tamzil_Host/AgentDrivers/Sidecar/SidecarDriverFixture.hpp"

#include <boost/asio/post.hpp>

#include <mutex>

namespace tamzil::drivers::testing {
namespace {

// A gate a blocking step waits at until the test opens it.
struct AbandonedLaunchGate {
    std::promise<void> reached;
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::once_flag once;

    void letThrough() {
        std::call_once(once, [this] { opened.set_value(); });
    }
};

// Opens the gate however the test ends, so no pool thread stays behind it.
struct AbandonedLaunchGateOpener {
    std::shared_ptr<AbandonedLaunchGate> gate;
    ~AbandonedLaunchGateOpener() { gate->letThrough(); }
};

// Every handler the strand held before this one has run.
void abandonedLaunchDrain(const asio::strand<asio::any_io_executor>& strand) {
    std::promise<void> passed;
    asio::post(strand, [&passed] { passed.set_value(); });
    passed.get_future().wait();
}

bool abandonedLaunchLogged(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& logged : lines)
        if (logged.rfind(line, 0) == 0) return true;
    return false;
}

class SidecarAbandonedLaunchTest : public SidecarDriverFixture {};

TEST_F(SidecarAbandonedLaunchTest, AStartCancelledWhileItsLaunchIsPreparedLeavesNoLaunchStateBehind) {
    auto gate = std::make_shared<AbandonedLaunchGate>();
    mcpServerConfigs = [gate](const SidecarDriver::McpReferences&, const std::string&) -> std::optional<SidecarDriver::McpServers> {
        gate->reached.set_value();
        gate->open.wait();
        return SidecarDriver::McpServers{nlohmann::json::object(), "device-token"};
    };
    const AbandonedLaunchGateOpener opener{gate};
    const auto driver = makeDriver(SidecarKind::copilot, fakeSidecarPackage(SidecarKind::copilot));
    auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(driver, "abandoned", startWith("hello"), sink);
    ASSERT_EQ(gate->reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    asio::post(main, [engine = engine] { engine->cancel("abandoned"); });
    EXPECT_EQ(startOutcome(started), "cancelled");
    // The launch goes on to its end, the token read, and hands its `AgentLaunchSpec` to a start that is over.
    gate->letThrough();
    EXPECT_TRUE(sidecarEventually(
        [&] { return abandonedLaunchLogged(startPhaseLines(), "[AgentStart copilot abandoned] auth resolved"); },
        std::chrono::seconds(30))) << ::testing::PrintToString(startPhaseLines());
    abandonedLaunchDrain(main);
    EXPECT_EQ(driver->launchesAwaitingStart(), 0u);
}

TEST_F(CodexDriverTest, AStartCancelledWhileItsLaunchIsPreparedLeavesNoLaunchStateBehind) {
    // The launch's step on the pool waits behind the gate.
    auto gate = std::make_shared<AbandonedLaunchGate>();
    asio::post(pool, [gate] { gate->open.wait(); });
    const AbandonedLaunchGateOpener opener{gate};
    auto turn = startTurn(json::object());
    const std::string prefix = "[AgentStart codex " + turn->id + "] ";
    ASSERT_TRUE(codexEventually([&] { return !logLines(prefix + "request resolved").empty(); }, 30s));

    asio::post(main, [engine = engine, id = turn->id] { engine->cancel(id); });
    ASSERT_EQ(turn->started.wait_for(30s), std::future_status::ready);
    EXPECT_THROW(turn->started.get(), std::exception);
    gate->letThrough();
    EXPECT_TRUE(codexEventually([&] { return !logLines(prefix + "auth resolved").empty(); }, 30s));
    abandonedLaunchDrain(main);
    EXPECT_EQ(driver->launchesAwaitingStart(), 0u);
}

}  // namespace
}  // namespace tamzil::drivers::testing
