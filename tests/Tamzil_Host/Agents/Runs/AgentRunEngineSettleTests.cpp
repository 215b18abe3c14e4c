// What a run lets go of when it settles, on every settling path: its unread input, and the requests its agent raised.
#include "ScriptedAgentDriver.hpp"

#include "tests/Tamzil_Host/Agents/Runs/AgentProcessGroups.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/LiveHeap.hpp"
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
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <unistd.h>

// A named namespace of its own: the case batches compile several test files as one.
namespace tamzil::agents::settle_tests {
namespace {

namespace asio = boost::asio;
using platform::TimerClock;
using turn_tests::RecordingSink;
using turn_tests::ScriptedAgentDriver;
using turn_tests::livingMembers;
using tamzil::testing::eventually;

// The pid a shell wrote with `echo $$ > file`, once the whole line is there; 0 before.
pid_t pidWrittenTo(const std::filesystem::path& file) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty() || text.back() != '\n') return 0;
    return static_cast<pid_t>(std::stol(text));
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

struct SettleCase {
    const char* name;
    bool awaitsAck;
    Settling settling;
    // What the agent does once the file "go" is there.
    const char* then;
    // Whether it then stays until it is ended.
    bool lingers = false;
};

const SettleCase settleCases[] = {
    {"the agent's done", false, Settling::agentLine, R"(echo '{"type":"done","exitCode":0}')"},
    {"a cancel", false, Settling::cancel, ""},
    {"a refused start", true, Settling::agentLine, R"(echo '{"type":"refuse","message":"refused"}')", true},
    {"a start never acknowledged", true, Settling::ackTimeout, ""},
};

// Ends the agent's own child that left its group, whatever the case's outcome.
// A shell loop that lasts as long as this test process, and no longer: an agent or a child that
// must stay until it is ended, with no time of its own.
std::string whileThisTestRuns() { return "while kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; do sleep 1; done"; }

struct KillAtEnd {
    std::filesystem::path pidFile;
    ~KillAtEnd() {
        if (const pid_t pid = pidWrittenTo(pidFile); pid > 1) ::kill(pid, SIGKILL);
    }
};

TEST_F(AgentRunSettleTest, ASettledRunDropsTheInputAChildOfItsAgentStillHolds) {
    // Large pieces, queued behind an agent that never reads: the heap shows whether they are still held.
    const std::string piece = std::string(4 * 1024 * 1024, 'i') + "\n";
    constexpr int pieces = 4;
    int index = 0;
    for (const auto& c : settleCases) {
        SCOPED_TRACE(c.name);
        const std::string turnId = "settle-input-" + std::to_string(index++);
        std::filesystem::remove(workspace.path() / "go");
        const auto holderFile = workspace.path() / (turnId + ".holder");
        const KillAtEnd holderEnds{holderFile};
        // The agent starts a daemon in a session of its own that keeps the agent's standard input open
        // and never reads it (an asynchronous list's input is /dev/null unless given: fd 3 carries it).
        const std::string agent = "exec 3<&0; setsid sh -c 'echo $$ > " + holderFile.filename().string() +
                                  "; " + whileThisTestRuns() + "' <&3 >/dev/null 2>&1 3<&- & exec 3<&-;"
                                  " while [ ! -e go ]; do sleep 0.02; done; " + std::string(c.then) +
                                  (c.lingers ? "; " + whileThisTestRuns() : std::string());
        TimerClock::Hold hold;
        ScriptedAgentDriver::Behaviour behaviour;
        behaviour.awaitsAck = c.awaitsAck;
        auto sink = std::make_shared<RecordingSink>();
        auto started = begin(turnId, startFor(agent, true), sink, behaviour);
        ASSERT_TRUE(eventually([&] { return engine->runningRun(turnId) != nullptr && pidWrittenTo(holderFile) > 1; }));
        const auto run = engine->runningRun(turnId);
        ASSERT_TRUE(run);
        const pid_t holder = pidWrittenTo(holderFile);

        const std::size_t heapBefore = tamzil::testing::liveHeapBytes();
        for (int written = 0; written < pieces; ++written) ASSERT_TRUE(run->writeStdin(piece));
        const std::size_t queued = run->queuedStdinBytes();
        // The pipe takes a little; the rest waits in the host.
        ASSERT_GT(queued, pieces * piece.size() - 1024 * 1024);
        ASSERT_GT(tamzil::testing::liveHeapBytes(), heapBefore + queued / 2);

        settleBy(c.settling, turnId, hold);
        ASSERT_TRUE(sink->waitForDone());
        startOutcome(started);
        // The agent has gone; the daemon still holds the pipe and reads nothing.
        ASSERT_TRUE(eventually([&] { return livingMembers(run->pid()) == 0; }));
        ASSERT_EQ(::kill(holder, 0), 0);
        EXPECT_EQ(run->queuedStdinBytes(), 0u);
        EXPECT_LT(tamzil::testing::liveHeapBytes(), heapBefore + queued / 4);
        EXPECT_FALSE(run->writeStdin("late\n"));
    }
}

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
                                  R"("}'; while [ ! -e go ]; do sleep 0.02; done; echo ')" + std::string(c.line) + "'; " + whileThisTestRuns();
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
