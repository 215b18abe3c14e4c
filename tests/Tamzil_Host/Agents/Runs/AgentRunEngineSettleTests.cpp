// What a run lets go of when it settles: the requests its agent raised.
#include "ScriptedAgentDriver.hpp"

#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

// A named namespace of its own: the case batches compile several test files as one.
namespace tamzil::agents::settle_tests {
namespace {

namespace asio = boost::asio;
using platform::TimerClock;
using turn_tests::RecordingSink;
using turn_tests::ScriptedAgentDriver;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// How a case settles its run.
enum class Settling { agentLine, cancel, ackTimeout };

class AgentRunSettleTest : public ::testing::Test {
protected:
    AgentRunSettleTest() {
        AgentRunServices services;
        services.mainExecutor = main;
        services.processExecutor = processes.executor();
        services.approvalRouter = &approvals;
        services.userInputRouter = &userInputs;
        services.logger = logger;
        engine = AgentRunEngine::make(std::move(services));
    }
    ~AgentRunSettleTest() override {
        engine->cancelAll();
        io.settle();
        processes.settle();
    }

    v1::agent::AgentTurnStart startFor(const std::string& script, bool withStdin) {
        v1::agent::AgentTurnStart start;
        start.mutable_workspace()->set_cwd(workspace.path().string());
        start.set_prompt("hello");
        start.set_provider_options_json(nlohmann::json{{"script", script}, {"stdin", withStdin}}.dump());
        return start;
    }

    std::future<void> begin(const std::string& turnId, v1::agent::AgentTurnStart start, std::shared_ptr<AgentEventSink> sink,
                            ScriptedAgentDriver::Behaviour behaviour) {
        return asio::co_spawn(main, engine->start(turnId, std::move(start), std::move(sink), std::make_shared<ScriptedAgentDriver>(behaviour)),
                              asio::use_future);
    }

    // The start's error text, or "" when it returned.
    static std::string startOutcome(std::future<void>& started) {
        if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "start still open";
        try {
            started.get();
            return "";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Settles the run the case's way; the agent writes its line once the file "go" is there.
    void settleBy(Settling settling, const std::string& turnId, TimerClock::Hold& hold) {
        switch (settling) {
        case Settling::agentLine:
            std::ofstream(workspace.path() / "go").put('\n');
            break;
        case Settling::cancel:
            asio::post(main, [this, turnId] { engine->cancel(turnId); });
            break;
        case Settling::ackTimeout:
            ASSERT_TRUE(hold.awaitAndExpire("sidecar ack timeout", 1));
            break;
        }
    }

    tamzil::testing::IoThread io;
    tamzil::testing::IoThread processes;
    asio::strand<asio::any_io_executor> main = asio::make_strand(io.executor());
    tamzil::testing::TemporaryDirectory workspace;
    std::shared_ptr<platform::CapturingSystemLog> capture = std::make_shared<platform::CapturingSystemLog>();
    std::shared_ptr<host::RemoteLogger> logger = std::make_shared<host::RemoteLogger>(capture);
    ApprovalRouter approvals{*logger};
    UserInputRouter userInputs;
    std::shared_ptr<AgentRunEngine> engine;
};

TEST_F(AgentRunSettleTest, AFailedStartWithdrawsTheRequestsItsAgentRaised) {
    struct Case {
        const char* name;
        Settling settling;
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"a start never acknowledged", Settling::ackTimeout, "", "claude sidecar did not acknowledge the start within 60 s"},
        {"a refused start", Settling::agentLine, R"({"type":"refuse","message":"refused"})", "refused"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(index++);
        const std::string turnId = "settle-requests-" + id;
        std::filesystem::remove(workspace.path() / "go");
        const std::string agent = R"(echo '{"type":"approval","id":"ap-)" + id + R"("}'; echo '{"type":"question","id":"q-)" + id +
                                  R"("}'; while [ ! -e go ]; do sleep 0.02; done; echo ')" + std::string(c.line) + "'; sleep 30";
        TimerClock::Hold hold;
        ScriptedAgentDriver::Behaviour behaviour;
        behaviour.awaitsAck = true;
        auto sink = std::make_shared<RecordingSink>();
        auto started = begin(turnId, startFor(agent, false), sink, behaviour);
        // Both requests wait in the routers while the start still waits for its acknowledgement.
        const auto pending = [&] {
            const auto approvalIds = approvals.pendingIds();
            const auto requestIds = userInputs.pendingIds();
            return std::make_pair(std::count(approvalIds.begin(), approvalIds.end(), "ap-" + id),
                                  std::count(requestIds.begin(), requestIds.end(), "q-" + id));
        };
        ASSERT_TRUE(eventually([&] { return pending() == std::make_pair(1L, 1L); }));
        ASSERT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

        settleBy(c.settling, turnId, hold);
        EXPECT_EQ(startOutcome(started), c.error);
        const auto done = sink->waitForDone();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->exitCode, 1);
        EXPECT_EQ(done->error, c.error);
        EXPECT_TRUE(eventually([&] { return pending() == std::make_pair(0L, 0L); }));
        const auto lines = capture->lines("agent");
        const std::string withdrawn = R"([agent] pending requests cancelled at turn end {"turnId":")" + turnId + R"(","approvalIds":["ap-)" +
                                      id + R"("],"requestIds":["q-)" + id + R"("]})";
        EXPECT_NE(std::find(lines.begin(), lines.end(), withdrawn), lines.end());
    }
}

}  // namespace
}  // namespace tamzil::agents::settle_tests
