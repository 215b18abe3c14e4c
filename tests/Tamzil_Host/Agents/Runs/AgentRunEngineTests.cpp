// The run engine with real agent processes: start, events, the single done, early exits, cancel, steer and requests.
#include "ScriptedAgentDriver.hpp"

#include "tests/Tamzil_Host/Agents/Runs/AgentProcessGroups.hpp"
#include "tests/support/ChildrenBeforeExec.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include "Platform/Processes/ProcessTable.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <csignal>
#include <thread>

namespace tamzil::agents {
namespace {

namespace asio = boost::asio;
using turn_tests::RecordingSink;
using turn_tests::ScriptedAgentDriver;
using turn_tests::livingMembers;
using tamzil::testing::eventually;
using platform::TimerClock;

// The lengths of the waits of that name begun while the clock was held.
std::vector<TimerClock::duration> waitsNamed(const TimerClock::Hold& hold, std::string_view name) {
    std::vector<TimerClock::duration> lengths;
    for (const auto& wait : hold.waits())
        if (wait.name == name) lengths.push_back(wait.length);
    return lengths;
}

struct RoutingLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard guard(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard guard(mutex);
        return calls;
    }
};

asio::awaitable<std::string> grantLease(std::shared_ptr<RoutingLog> log, std::string directory) {
    log->add("lease " + directory);
    co_return "lease-1";
}

bool groupExists(pid_t group) { return ::kill(-group, 0) == 0 || errno != ESRCH; }


// True once the file holds a whole line (a shell's `echo $$ > file` is done).
bool wholeLineIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !text.empty() && text.back() == '\n';
}

// A fake agent that ignores SIGTERM, as does a child it started in its group.
constexpr const char* stubbornAgent =
    R"(trap '' TERM; (trap '' TERM; while :; do sleep 1; done) & echo '{"kind":"working"}'; while :; do sleep 1; done)";

class AgentRunEngineTest : public ::testing::Test {
protected:
    AgentRunEngineTest() {
        AgentRunServices services;
        services.mainExecutor = main;
        // The agents' pipes are read on another thread than the main strand's, as in the host.
        services.processExecutor = processes.executor();
        services.acquireWatchLease = [calls = calls](v1::Workspace, std::string directory) { return grantLease(calls, directory); };
        services.releaseWatchLease = [calls = calls](const std::string& token) { calls->add("release " + token); };
        services.noteAgentActivity = [calls = calls](AgentKind kind) { calls->add("activity " + agentKindName(kind)); };
        services.approvalRouter = &approvals;
        services.userInputRouter = &userInputs;
        services.logger = logger;
        engine = AgentRunEngine::make(std::move(services));
    }
    ~AgentRunEngineTest() override {
        engine->cancelAll();
        io.settle();
        processes.settle();
    }

    v1::agent::AgentTurnStart startFor(const std::string& script, bool withStdin = false, const std::string& prompt = "hello") {
        v1::agent::AgentTurnStart start;
        start.mutable_workspace()->set_cwd(workspace.path().string());
        start.set_prompt(prompt);
        start.set_provider_options_json(nlohmann::json{{"script", script}, {"stdin", withStdin}}.dump());
        return start;
    }

    std::future<void> begin(const std::string& turnId, v1::agent::AgentTurnStart start, std::shared_ptr<AgentEventSink> sink,
                            std::shared_ptr<ScriptedAgentDriver> driver) {
        return asio::co_spawn(main, engine->start(turnId, std::move(start), std::move(sink), std::move(driver)), asio::use_future);
    }

    // The start's error text, or "" when it returned.
    static std::string startOutcome(std::future<void>& started, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        if (started.wait_for(deadline) != std::future_status::ready) return "start still open";
        try {
            started.get();
            return "";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    static std::shared_ptr<ScriptedAgentDriver> driverWith(ScriptedAgentDriver::Behaviour behaviour = {}) {
        return std::make_shared<ScriptedAgentDriver>(std::move(behaviour));
    }

    tamzil::testing::IoThread io;
    tamzil::testing::IoThread processes;
    asio::strand<asio::any_io_executor> main = asio::make_strand(io.executor());
    tamzil::testing::TemporaryDirectory workspace;
    std::shared_ptr<RoutingLog> calls = std::make_shared<RoutingLog>();
    std::shared_ptr<platform::CapturingSystemLog> capture = std::make_shared<platform::CapturingSystemLog>();
    std::shared_ptr<host::RemoteLogger> logger = std::make_shared<host::RemoteLogger>(capture);
    ApprovalRouter approvals{*logger};
    UserInputRouter userInputs;
    std::shared_ptr<AgentRunEngine> engine;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(AgentRunEngineTest, EventsThenOneDoneWithTheCapturedSessionId) {
    const auto driver = driverWith();
    auto started = begin("turn-1",
                         startFor(R"(echo '{"kind":"init","sessionId":"sess-9"}'; echo '{"kind":"text","value":"$PROMPT"}';)"
                                  R"( printf '\n  \n{"kind":"text","value":"two"}\n'; echo '{"type":"done","exitCode":0}')"),
                         sink, driver);
    EXPECT_EQ(startOutcome(started), "");
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0);
    EXPECT_EQ(done->error, "");
    EXPECT_EQ(done->sessionId, "sess-9");
    EXPECT_EQ(sink->events(), (std::vector<std::string>{R"({"kind":"init","sessionId":"sess-9"})", R"({"kind":"text","value":"$PROMPT"})",
                                                        R"({"kind":"text","value":"two"})"}));
    EXPECT_EQ(driver->finishedRuns(), 1);
    // The activity is noted right after the done frame, on the engine's thread.
    EXPECT_TRUE(eventually([&] { return calls->snapshot().size() == 3; }));
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"lease " + workspace.path().string(), "release lease-1", "activity claude"}));
    EXPECT_EQ(engine->runningRun("turn-1"), nullptr);
    EXPECT_EQ(sink->dones().size(), 1u);
}

TEST_F(AgentRunEngineTest, AProcessLingeringAfterItsTurnSettledIsEnded) {
    TimerClock::Hold hold;
    auto started = begin("lingering", startFor(stubbornAgent), sink, driverWith());
    EXPECT_EQ(startOutcome(started), "");
    ASSERT_TRUE(sink->waitForEvents(1));
    const auto run = engine->runningRun("lingering");
    ASSERT_TRUE(run);
    const pid_t group = run->pid();
    engine->finish(run, 0, "");
    ASSERT_TRUE(hold.awaitWaits("settled-process grace", 1));
    EXPECT_EQ(waitsNamed(hold, "settled-process grace"), std::vector<TimerClock::duration>{AgentRunEngine::settledProcessGrace});
    // Until the grace is up the group is left alone.
    EXPECT_FALSE(eventually([&] { return !groupExists(group); }, std::chrono::milliseconds(200)));
    ASSERT_TRUE(hold.awaitAndExpire("settled-process grace", 1));
    // Then SIGTERM, which the group ignores, and SIGKILL once the kill grace is up.
    ASSERT_TRUE(hold.awaitWaits("kill grace", 1));
    EXPECT_EQ(waitsNamed(hold, "kill grace"), std::vector<TimerClock::duration>{AgentRunEngine::killGrace});
    EXPECT_FALSE(eventually([&] { return !groupExists(group); }, std::chrono::milliseconds(200)));
    ASSERT_TRUE(hold.awaitAndExpire("kill grace", 1));
    EXPECT_TRUE(eventually([&] { return !groupExists(group); }));
}

TEST_F(AgentRunEngineTest, AnExitBeforeTheDriverFinishedEndsTheTurnWithTheStatusAndTheErrorTail) {
    struct Case {
        const char* script;
        int exitCode;
        const char* error;
    };
    const Case cases[] = {
        {"for n in $(seq 1 20); do echo \"err $n\" >&2; done; exit 0", 1,
         "claude agent exited 0: err 13\nerr 14\nerr 15\nerr 16\nerr 17\nerr 18\nerr 19\nerr 20"},
        {"exit 3", 3, "claude agent exited 3"},
        {"kill -9 $$", 9, "claude agent exited 9"},
    };
    int index = 0;
    for (const auto& c : cases) {
        auto caseSink = std::make_shared<RecordingSink>();
        auto started = begin("exit-" + std::to_string(index++), startFor(c.script), caseSink, driverWith());
        EXPECT_EQ(startOutcome(started), "") << c.script;
        const auto done = caseSink->waitForDone();
        ASSERT_TRUE(done) << c.script;
        EXPECT_EQ(done->exitCode, c.exitCode) << c.script;
        EXPECT_EQ(done->error, c.error) << c.script;
    }
}

TEST_F(AgentRunEngineTest, ALastLineWithoutALineFeedIsPassedBeforeTheExit) {
    auto started = begin("tail-line", startFor(R"(printf '{"kind":"a"}\n{"type":"done","exitCode":4,"error":"late"}')"), sink, driverWith());
    EXPECT_EQ(startOutcome(started), "");
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 4);
    EXPECT_EQ(done->error, "late");
    EXPECT_EQ(sink->events(), std::vector<std::string>{R"({"kind":"a"})"});
}

// Counts events and asks the reader to wait at its first chance; resumes only when told.
class OutputHoldingSink final : public AgentEventSink {
public:
    void emit(const std::string&, std::string) override {
        std::lock_guard lock(mutex_);
        ++events_;
    }
    void done(const std::string&, std::int32_t exitCode, const std::string&, const std::string&) override {
        std::lock_guard lock(mutex_);
        if (!exitCode_) exitCode_ = exitCode;
    }
    bool holdOutput(std::function<void()> resume) override {
        std::lock_guard lock(mutex_);
        if (held_) return false;
        held_ = true;
        resume_ = std::move(resume);
        return true;
    }
    void resume() {
        std::function<void()> resume;
        {
            std::lock_guard lock(mutex_);
            resume.swap(resume_);
        }
        resume();
    }
    bool held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    int events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::optional<std::int32_t> exitCode() const {
        std::lock_guard lock(mutex_);
        return exitCode_;
    }

private:
    mutable std::mutex mutex_;
    bool held_ = false;
    std::function<void()> resume_;
    int events_ = 0;
    std::optional<std::int32_t> exitCode_;
};

TEST_F(AgentRunEngineTest, AnAgentThatOutpacesItsSinkWaitsOnItsPipeUntilTheSinkResumes) {
    const auto holding = std::make_shared<OutputHoldingSink>();
    // 4,000 lines of about 1 KiB: far more than the pipe and one read hold.
    const std::string pad(1000, 'x');
    auto started = begin("held", startFor("for n in $(seq 1 4000); do echo '{\"kind\":\"text\",\"pad\":\"" + pad +
                                          "\"}'; done; echo '{\"type\":\"done\",\"exitCode\":0}'"),
                         holding, driverWith());
    EXPECT_EQ(startOutcome(started), "");
    ASSERT_TRUE(eventually([&] { return holding->held(); }));
    const auto run = engine->runningRun("held");
    ASSERT_TRUE(run);
    // Held back, the agent blocks on its full pipe and the turn cannot end.
    EXPECT_FALSE(eventually([&] { return holding->exitCode().has_value(); }, std::chrono::milliseconds(300)));
    EXPECT_LT(holding->events(), 4000);
    EXPECT_TRUE(groupExists(run->pid()));
    holding->resume();
    ASSERT_TRUE(eventually([&] { return holding->exitCode().has_value(); }));
    EXPECT_EQ(*holding->exitCode(), 0);
    EXPECT_EQ(holding->events(), 4000);
}

TEST_F(AgentRunEngineTest, OutputLeftInThePipeAtTheExitIsReadWithoutWaitingForTheSink) {
    const auto holding = std::make_shared<OutputHoldingSink>();
    // Each step of the agent waits for the test, so the sink is asked to hold while the agent runs, whether the
    // first line came before the start returned or after, and the rest is surely left in the pipe at the exit.
    auto started = begin("exit-held",
                         startFor(R"(echo '{"kind":"first"}'; while [ ! -e started ]; do sleep 0.02; done; echo '{"kind":"second"}';)"
                                  R"( while [ ! -e held ]; do sleep 0.02; done; for n in $(seq 1 50); do echo '{"kind":"more"}'; done;)"
                                  R"( echo '{"type":"done","exitCode":0}')"),
                         holding, driverWith());
    EXPECT_EQ(startOutcome(started), "");
    std::ofstream(workspace.path() / "started").put('\n');
    ASSERT_TRUE(eventually([&] { return holding->held(); }));
    std::ofstream(workspace.path() / "held").put('\n');
    ASSERT_TRUE(eventually([&] { return holding->exitCode().has_value(); }));
    EXPECT_EQ(holding->events(), 52);
    EXPECT_EQ(*holding->exitCode(), 0);
}

TEST_F(AgentRunEngineTest, AStartAwaitingItsAcknowledgementSettlesByTheSidecar) {
    ScriptedAgentDriver::Behaviour acked;
    acked.awaitsAck = true;
    struct Case {
        const char* script;
        const char* startError;
        std::optional<int> exitCode;
    };
    const Case cases[] = {
        {R"(sleep 0.2; echo '{"type":"ack"}'; sleep 30)", "", std::nullopt},
        {R"(echo '{"type":"refuse","message":"sidecar said no"}'; sleep 30)", "sidecar said no", 1},
        {"echo boom >&2; exit 2", "claude agent exited 2: boom", 2},
    };
    int index = 0;
    for (const auto& c : cases) {
        auto caseSink = std::make_shared<RecordingSink>();
        const auto driver = driverWith(acked);
        auto started = begin("ack-" + std::to_string(index++), startFor(c.script), caseSink, driver);
        EXPECT_EQ(startOutcome(started), c.startError) << c.script;
        if (c.exitCode) {
            const auto done = caseSink->waitForDone();
            ASSERT_TRUE(done) << c.script;
            EXPECT_EQ(done->exitCode, *c.exitCode) << c.script;
            EXPECT_EQ(done->error, c.startError) << c.script;
            EXPECT_EQ(driver->finishedRuns(), 1) << c.script;
        }
    }
}

TEST_F(AgentRunEngineTest, ARefusedStartEndsItsProcessGroupEvenWhenSigtermIsIgnored) {
    TimerClock::Hold hold;
    ScriptedAgentDriver::Behaviour acked;
    acked.awaitsAck = true;
    const std::string refusingAgent =
        R"(trap '' TERM; (trap '' TERM; while :; do sleep 1; done) & echo $$ > pid; echo '{"type":"refuse","message":"no"}'; while :; do sleep 1; done)";
    auto started = begin("refused-group", startFor(refusingAgent), sink, driverWith(acked));
    EXPECT_EQ(startOutcome(started), "no");
    pid_t group = 0;
    std::ifstream(workspace.path() / "pid") >> group;
    ASSERT_GT(group, 1);
    // SIGTERM went at the refusal; the group ignores it and is there until the kill grace is up.
    ASSERT_TRUE(hold.awaitWaits("kill grace", 1));
    EXPECT_TRUE(groupExists(group));
    ASSERT_TRUE(hold.awaitAndExpire("kill grace", 1));
    EXPECT_TRUE(eventually([&] { return !groupExists(group); }));
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 1);
}

TEST_F(AgentRunEngineTest, RefusesStartsBeforeAnythingIsSpawned) {
    struct Case {
        v1::agent::AgentTurnStart start;
        const char* error;
    };
    auto blank = startFor("echo '{}'", false, " \n\t");
    auto outside = startFor("echo '{}'");
    outside.set_cwd("../elsewhere");
    auto absolute = startFor("echo '{}'");
    absolute.set_cwd("  /tmp");
    auto noScript = startFor("");
    const Case cases[] = {
        {blank, "a prompt or an attachment is required"},
        {outside, "cwd escapes workspace root"},
        {absolute, "cwd must be workspace-relative"},
        {noScript, "no script"},
    };
    for (const auto& c : cases) {
        auto started = begin("refused", c.start, sink, driverWith());
        EXPECT_EQ(startOutcome(started), c.error);
    }
    EXPECT_TRUE(sink->dones().empty());
    // Only the failed launch request (`launchSpec`) had a lease to give back.
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"lease " + workspace.path().string(), "release lease-1"}));
}

TEST_F(AgentRunEngineTest, ABlankPromptWithAnAttachmentStartsWithTheTargetedFilesPreamble) {
    auto start = startFor(R"(echo '{"type":"done"}')", false, "  ");
    start.set_provider_options_json(
        nlohmann::json{{"script", R"(echo '{"type":"done"}')"}, {"attachments", {{{"url", "https://x/a.png"}, {"mediaType", "image/png"}}}},
                       {"targetedFiles", {"a.swift", " b.ts "}}}
            .dump());
    const auto driver = driverWith();
    auto started = begin("attached", start, sink, driver);
    EXPECT_EQ(startOutcome(started), "");
    EXPECT_EQ(driver->lastPrompt(), "a.swift, b.ts\n\n");
}

TEST_F(AgentRunEngineTest, ARunningTurnIdIsRefusedAndKeepsItsRun) {
    auto first = begin("twice", startFor("sleep 30"), sink, driverWith());
    EXPECT_EQ(startOutcome(first), "");
    const auto running = engine->runningRun("twice");
    ASSERT_TRUE(running);
    auto secondSink = std::make_shared<RecordingSink>();
    auto second = begin("twice", startFor("touch started-twice; sleep 30"), secondSink, driverWith());
    EXPECT_EQ(startOutcome(second), "turn_id already active");
    EXPECT_EQ(engine->runningRun("twice"), running);
    EXPECT_FALSE(std::filesystem::exists(workspace.path() / "started-twice"));
}

TEST_F(AgentRunEngineTest, AProgramThatCannotStartFailsTheStartAndGivesTheLeaseBack) {
    ScriptedAgentDriver::Behaviour missing;
    missing.kind = v1::agent::AGENT_KIND_CODEX;
    missing.executable = "/nonexistent/agent";
    auto started = begin("missing", startFor("true"), sink, driverWith(missing));
    EXPECT_EQ(startOutcome(started), "failed to spawn codex agent: No such file or directory");
    EXPECT_TRUE(sink->dones().empty());
    EXPECT_EQ(calls->snapshot().back(), "release lease-1");
}

TEST_F(AgentRunEngineTest, CancelWithoutACancelLineEndsAtOnceWith130AndTheGroupGoes) {
    auto started = begin("cancel-now", startFor(stubbornAgent), sink, driverWith());
    EXPECT_EQ(startOutcome(started), "");
    ASSERT_TRUE(sink->waitForEvents(1));
    const pid_t group = engine->runningRun("cancel-now")->pid();
    asio::post(main, [this] { engine->cancel("cancel-now"); });
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 130);
    EXPECT_EQ(done->error, "");
    EXPECT_TRUE(eventually([&] { return !groupExists(group); }));
    EXPECT_EQ(sink->dones().size(), 1u);
}

TEST_F(AgentRunEngineTest, CancelWithACancelLineLetsTheAgentEndItselfOrForcesItAfterTheGrace) {
    // The grace runs only when the test says: the polite agent's own done ends its turn by order.
    TimerClock::Hold hold;
    ScriptedAgentDriver::Behaviour cancellable;
    cancellable.cancelLine = "{\"type\":\"cancel\"}\n";
    const std::string politeAgent =
        R"(while read line; do case "$line" in *cancel*) echo '{"type":"done","exitCode":7,"error":"stopped"}'; exit 0;; esac; done)";
    auto politeSink = std::make_shared<RecordingSink>();
    auto polite = begin("polite", startFor(politeAgent, true), politeSink, driverWith(cancellable));
    EXPECT_EQ(startOutcome(polite), "");
    asio::post(main, [this] { engine->cancel("polite"); });
    const auto politeDone = politeSink->waitForDone();
    ASSERT_TRUE(politeDone);
    EXPECT_EQ(politeDone->exitCode, 7);
    EXPECT_EQ(politeDone->error, "stopped");

    auto stubborn = begin("stubborn", startFor(stubbornAgent, true), sink, driverWith(cancellable));
    EXPECT_EQ(startOutcome(stubborn), "");
    ASSERT_TRUE(sink->waitForEvents(1));
    const pid_t group = engine->runningRun("stubborn")->pid();
    asio::post(main, [this] { engine->cancel("stubborn"); });
    // Each cancel began one grace of its own length; the stubborn turn stays open through its grace.
    ASSERT_TRUE(hold.awaitWaits("agent cancel grace", 2));
    EXPECT_EQ(waitsNamed(hold, "agent cancel grace"), (std::vector<TimerClock::duration>{AgentRunEngine::cancelGrace, AgentRunEngine::cancelGrace}));
    EXPECT_FALSE(sink->waitForDone(std::chrono::milliseconds(200)));
    ASSERT_TRUE(hold.awaitAndExpire("agent cancel grace", 2));
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 130);
    // The forced end's SIGTERM is ignored; SIGKILL follows at the kill grace.
    ASSERT_TRUE(hold.awaitAndExpire("kill grace", 1));
    EXPECT_TRUE(eventually([&] { return !groupExists(group); }));
    EXPECT_EQ(politeSink->dones().size(), 1u);
    EXPECT_EQ(sink->dones().size(), 1u);
}

// The agent notes every line it reads and ignores the cancel: a second cancel inside the
// grace writes nothing and begins no second grace, and the turn still ends once, forced at the grace.
TEST_F(AgentRunEngineTest, ASecondCancelWithinTheGraceWritesNothing) {
    TimerClock::Hold hold;
    ScriptedAgentDriver::Behaviour cancellable;
    cancellable.cancelLine = "{\"type\":\"cancel\"}\n";
    cancellable.steers = true;
    const auto received = workspace.path() / "stdin-lines";
    const std::string notingAgent = "echo '{\"kind\":\"working\"}'; while read line; do echo \"$line\" >> '" +
                                    received.string() + "'; done";
    auto run = begin("twice", startFor(notingAgent, true), sink, driverWith(cancellable));
    EXPECT_EQ(startOutcome(run), "");
    ASSERT_TRUE(sink->waitForEvents(1));
    // A steer line after both cancels: once the agent has noted it, it has noted every line before it.
    asio::post(main, [this] {
        engine->cancel("twice");
        engine->cancel("twice");
        engine->steer("twice", "after the cancels");
    });
    const auto notedLines = [&] {
        std::vector<std::string> noted;
        std::ifstream lines(received);
        for (std::string line; std::getline(lines, line);) noted.push_back(line);
        return noted;
    };
    ASSERT_TRUE(eventually([&] {
        const auto noted = notedLines();
        return !noted.empty() && noted.back().find("after the cancels") != std::string::npos;
    }));
    int cancels = 0;
    for (const auto& line : notedLines()) cancels += line.find("cancel\"") != std::string::npos ? 1 : 0;
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(sink->dones().empty());
    ASSERT_TRUE(hold.awaitAndExpire("agent cancel grace", 1));
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 130);
    EXPECT_EQ(waitsNamed(hold, "agent cancel grace").size(), 1u);
    EXPECT_EQ(sink->dones().size(), 1u);
}

TEST_F(AgentRunEngineTest, CancelOfAStartStillAwaitingItsAcknowledgementFailsIt) {
    ScriptedAgentDriver::Behaviour acked;
    acked.awaitsAck = true;
    auto started = begin("unacked", startFor("sleep 30"), sink, driverWith(acked));
    ASSERT_TRUE(eventually([&] { return engine->runningRun("unacked") != nullptr; }));
    asio::post(main, [this] { engine->cancel("unacked"); });
    EXPECT_EQ(startOutcome(started), "cancelled");
    engine->cancel("no-such-turn");
}

TEST_F(AgentRunEngineTest, CancelAllEndsOnlyTheGivenKind) {
    ScriptedAgentDriver::Behaviour codex;
    codex.kind = v1::agent::AGENT_KIND_CODEX;
    auto codexSink = std::make_shared<RecordingSink>();
    auto codexStart = begin("codex-turn", startFor("sleep 30"), codexSink, driverWith(codex));
    auto claudeStart = begin("claude-turn", startFor("sleep 30"), sink, driverWith());
    EXPECT_EQ(startOutcome(codexStart), "");
    EXPECT_EQ(startOutcome(claudeStart), "");
    engine->cancelAll(v1::agent::AGENT_KIND_CODEX);
    const auto done = codexSink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 130);
    EXPECT_NE(engine->runningRun("claude-turn"), nullptr);
    EXPECT_TRUE(sink->dones().empty());
}

TEST_F(AgentRunEngineTest, SteerReachesOnlyASteeringDriversStandardInput) {
    ScriptedAgentDriver::Behaviour steering;
    steering.steers = true;
    auto started = begin("steered", startFor(R"(while read line; do echo "{\"got\":$line}"; done)", true), sink, driverWith(steering));
    EXPECT_EQ(startOutcome(started), "");
    EXPECT_TRUE(engine->steer("steered", "go left"));
    EXPECT_FALSE(engine->steer("unknown", "go left"));
    ASSERT_TRUE(sink->waitForEvents(2));
    EXPECT_EQ(sink->events()[1], R"({"got":{"text":"go left","type":"steer"}})");

    auto plainSink = std::make_shared<RecordingSink>();
    auto plain = begin("plain", startFor("cat", true), plainSink, driverWith());
    EXPECT_EQ(startOutcome(plain), "");
    EXPECT_FALSE(engine->steer("plain", "go left"));
}

TEST_F(AgentRunEngineTest, PendingRequestsAreWithdrawnAtTheEndOfTheTurn) {
    auto started = begin("asking", startFor(R"(echo '{"type":"approval","id":"ap-1"}'; echo '{"type":"question","id":"q-1"}'; sleep 30)"),
                         sink, driverWith());
    EXPECT_EQ(startOutcome(started), "");
    ASSERT_TRUE(eventually([&] { return approvals.pendingIds().size() == 1 && userInputs.pendingIds().size() == 1; }));
    asio::post(main, [this] { engine->cancel("asking"); });
    ASSERT_TRUE(sink->waitForDone());
    EXPECT_TRUE(eventually([&] { return approvals.pendingIds().empty() && userInputs.pendingIds().empty(); }));
    const auto lines = capture->lines("agent");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        R"([agent] pending requests cancelled at turn end {"turnId":"asking","approvalIds":["ap-1"],"requestIds":["q-1"]})"),
              lines.end());
}

TEST_F(AgentRunEngineTest, AnAnsweredRequestIsNoLongerPendingAtTheEnd) {
    auto started = begin("answered", startFor(R"(echo '{"type":"approval","id":"ap-2"}'; echo '{"type":"question","id":"q-2"}'; sleep 30)"),
                         sink, driverWith());
    EXPECT_EQ(startOutcome(started), "");
    ASSERT_TRUE(eventually([&] { return approvals.pendingIds().size() == 1 && userInputs.pendingIds().size() == 1; }));
    const auto resolution = io.run(approvals.resolve("ap-2", true, "accept", ""));
    EXPECT_EQ(resolution.status, ApprovalDeliveryStatus::applied);
    const auto answer = userInputs.take("q-2");
    ASSERT_TRUE(answer);
    (*answer)(nlohmann::json::object());
    asio::post(main, [this] { engine->cancel("answered"); });
    ASSERT_TRUE(sink->waitForDone());
    const auto lines = capture->lines("agent");
    for (const auto& line : lines) EXPECT_EQ(line.find("pending requests cancelled"), std::string::npos) << line;
}

TEST_F(AgentRunEngineTest, AStartLinePastThePipesSizeToAnAgentThatPrintsFirstNeverHoldsTheMainStrand) {
    ScriptedAgentDriver::Behaviour large;
    large.startPadding = 2 * 1024 * 1024;
    const std::size_t startLine = nlohmann::json{{"type", "start"}, {"pad", std::string(large.startPadding, 'p')}}.dump().size() + 1;
    // A mebibyte out before anything is read in: no pipe holds either side. The agent reads
    // its start line only once the test lets it, so the line waits in the pipe meanwhile.
    const std::string agent = R"(head -c 1048576 /dev/zero | tr '\0' x; echo; while [ ! -e read-now ]; do sleep 0.02; done;)"
                              R"( n=$(head -n 1 | wc -c); echo "{\"type\":\"done\",\"error\":\"$n\"}")";
    auto started = begin("large-start", startFor(agent, true), sink, driverWith(large));
    EXPECT_EQ(startOutcome(started), "");
    ASSERT_TRUE(sink->waitForEvents(1));
    // The main strand answers while the agent has not yet read its start line.
    auto answered = asio::post(main, asio::use_future);
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the main strand is held";
    EXPECT_TRUE(sink->dones().empty());
    std::ofstream(workspace.path() / "read-now").put('\n');
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->error, std::to_string(startLine));
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].size(), 1024u * 1024);
}

TEST_F(AgentRunEngineTest, OutputAndTheEndReachTheDriverOnlyAfterItsStartReturned) {
    ScriptedAgentDriver::Behaviour slow;
    slow.startDelay = std::chrono::milliseconds(300);
    const auto driver = driverWith(slow);
    auto started = begin("slow-start", startFor(R"(echo '{"kind":"early"}'; echo '{"type":"done","exitCode":0}')"), sink, driver);
    EXPECT_EQ(startOutcome(started), "");
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0);
    EXPECT_EQ(sink->events(), std::vector<std::string>{R"({"kind":"early"})"});
    EXPECT_EQ(driver->linesBeforeStart(), 0);
}

TEST_F(AgentRunEngineTest, ACancelWhileTheStartIsPreparedEndsItAtOnceAndSpawnsNothing) {
    // The launch comes back only when the test steps its delay.
    TimerClock::Hold hold;
    ScriptedAgentDriver::Behaviour installing;
    installing.launchDelay = std::chrono::seconds(4);
    const auto driver = driverWith(installing);
    auto started = begin("preparing", startFor("touch spawned; sleep 30"), sink, driver);
    ASSERT_TRUE(hold.awaitWaits("scripted launch delay", 1));
    asio::post(main, [this] { engine->cancel("preparing"); });
    EXPECT_EQ(startOutcome(started), "cancelled");
    // Ended while the launch was still out: its lease is given back only when it returns.
    EXPECT_NE(calls->snapshot().back(), "release lease-1");
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 130);
    EXPECT_EQ(done->error, "");
    // The launch comes back later: its lease is given back and nothing runs.
    ASSERT_TRUE(hold.awaitAndExpire("scripted launch delay", 1));
    EXPECT_TRUE(eventually([&] { return calls->snapshot().back() == "release lease-1"; }));
    EXPECT_FALSE(std::filesystem::exists(workspace.path() / "spawned"));
    EXPECT_EQ(engine->runningRun("preparing"), nullptr);
    EXPECT_EQ(sink->dones().size(), 1u);
    // The id is free again.
    auto again = begin("preparing", startFor(R"(echo '{"type":"done","exitCode":0}')"), std::make_shared<RecordingSink>(), driverWith());
    EXPECT_EQ(startOutcome(again), "");
}

// An agent whose folder passes the workspace check and then does not answer its chdir holds
// only its own start: another turn starts meanwhile. A cancel while that start waits stands
// once the folder answers: the start is cancelled, its lease given back, its child reaped.
TEST_F(AgentRunEngineTest, AStartWhoseFolderDoesNotAnswerHoldsOnlyItselfAndACancelMeanwhileStands) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "a" / "stuck");
    // Held and never stepped: the start's bound does not pass here.
    TimerClock::Hold hold;
    disk.hang("*", "/a/stuck");
    const std::shared_ptr<void> released(nullptr, [&](void*) { disk.release(); });
    auto stuck = startFor("sleep 30");
    stuck.mutable_workspace()->set_cwd(std::filesystem::canonical(disk.root()).string());
    stuck.set_cwd("a/stuck");
    auto hung = begin("hung", stuck, sink, driverWith());
    ASSERT_TRUE(disk.waitUntilBlocked(1)) << disk.blocked();
    const auto stuckChildren = tamzil::testing::childrenBeforeTheirExec();
    EXPECT_EQ(stuckChildren.size(), 1u);

    auto other = begin("healthy", startFor(R"(echo '{"type":"done","exitCode":0}')"), std::make_shared<RecordingSink>(), driverWith());
    EXPECT_EQ(startOutcome(other), "");
    EXPECT_EQ(hung.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered while its folder waits";

    const auto cancelled = std::make_shared<std::promise<void>>();
    asio::post(main, [engine = engine, cancelled] {
        engine->cancel("hung");
        cancelled->set_value();
    });
    ASSERT_EQ(cancelled->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    disk.release();
    EXPECT_EQ(startOutcome(hung), "cancelled");
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 130);
    EXPECT_EQ(engine->runningRun("hung"), nullptr);
    EXPECT_TRUE(eventually([&] { return calls->snapshot().back() == "release lease-1"; }));
    for (const pid_t child : stuckChildren) EXPECT_TRUE(eventually([&] { return tamzil::testing::reaped(child); })) << child;
}

TEST_F(AgentRunEngineTest, EndingTheProcessesBeforeExitLeavesNoAgentGroupBehind) {
    // The engine's own timers stand still: what ends the groups is the exit's end alone.
    TimerClock::Hold hold;
    auto running = begin("exit-running", startFor(stubbornAgent), sink, driverWith());
    auto settledSink = std::make_shared<RecordingSink>();
    auto settled = begin("exit-settled", startFor(stubbornAgent), settledSink, driverWith());
    EXPECT_EQ(startOutcome(running), "");
    EXPECT_EQ(startOutcome(settled), "");
    ASSERT_TRUE(sink->waitForEvents(1));
    ASSERT_TRUE(settledSink->waitForEvents(1));
    const pid_t runningGroup = engine->runningRun("exit-running")->pid();
    const auto settledRun = engine->runningRun("exit-settled");
    const pid_t settledGroup = settledRun->pid();
    // A turn that ended a moment ago: its process would be ended only at its settled-process grace.
    engine->finish(settledRun, 0, "");
    ASSERT_TRUE(hold.awaitWaits("settled-process grace", 1));
    ASSERT_GT(livingMembers(runningGroup), 0);
    ASSERT_GT(livingMembers(settledGroup), 0);
    engine->endProcessesBeforeExit(std::chrono::milliseconds(300));
    EXPECT_TRUE(eventually([&] { return livingMembers(runningGroup) == 0 && livingMembers(settledGroup) == 0; }));
    // No grace of the engine ran out meanwhile, nor did it end anything itself.
    EXPECT_TRUE(waitsNamed(hold, "kill grace").empty());
}

// The engine's lines of a start whose sidecar never acknowledges it, with a short wait for the acknowledgement.
class AgentRunEngineAckTimeoutTest : public AgentRunEngineTest {
protected:
    AgentRunEngineAckTimeoutTest() {
        AgentRunServices services;
        services.mainExecutor = main;
        services.processExecutor = processes.executor();
        services.approvalRouter = &approvals;
        services.userInputRouter = &userInputs;
        services.logger = logger;
        services.sidecarAckTimeout = std::chrono::seconds(1);
        engine = AgentRunEngine::make(std::move(services));
    }
};

TEST_F(AgentRunEngineAckTimeoutTest, AStartItsSidecarNeverAcknowledgesEndsWithAClearError) {
    TimerClock::Hold hold;
    ScriptedAgentDriver::Behaviour acked;
    acked.awaitsAck = true;
    const auto driver = driverWith(acked);
    auto started = begin("never-acked", startFor(R"(echo $$ > pid; while :; do sleep 1; done)"), sink, driver);
    // The wait runs out only once the agent is surely there (its pid written).
    ASSERT_TRUE(eventually([&] { return wholeLineIn(workspace.path() / "pid"); }));
    ASSERT_TRUE(hold.awaitWaits("sidecar ack timeout", 1));
    EXPECT_EQ(startOutcome(started, std::chrono::milliseconds(200)), "start still open");
    ASSERT_TRUE(hold.awaitAndExpire("sidecar ack timeout", 1));
    const std::string error = "claude sidecar did not acknowledge the start within 1 s";
    EXPECT_EQ(startOutcome(started), error);
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 1);
    EXPECT_EQ(done->error, error);
    EXPECT_EQ(driver->finishedRuns(), 1);
    EXPECT_EQ(engine->runningRun("never-acked"), nullptr);
    pid_t group = 0;
    std::ifstream(workspace.path() / "pid") >> group;
    ASSERT_GT(group, 1);
    EXPECT_TRUE(eventually([&] { return !groupExists(group); }));

    // An acknowledgement keeps its turn running past the wait.
    auto ackedSink = std::make_shared<RecordingSink>();
    auto ackedStart = begin("acked", startFor(R"(echo '{"type":"ack"}'; sleep 30)"), ackedSink, driverWith(acked));
    EXPECT_EQ(startOutcome(ackedStart), "");
    ASSERT_TRUE(hold.awaitWaits("sidecar ack timeout", 2));
    hold.advance(engine->services().sidecarAckTimeout * 2);
    EXPECT_FALSE(ackedSink->waitForDone(std::chrono::milliseconds(300)));
    EXPECT_NE(engine->runningRun("acked"), nullptr);
}

// A process leading a group of the given id, made by having the kernel hand out that pid
// next; 0 when this machine lets no test choose it.
pid_t engineTestGroupLeaderWithId(pid_t wanted) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        if (last < 0) return 0;
        const std::string previous = std::to_string(wanted - 1);
        const bool written = ::write(last, previous.data(), previous.size()) == static_cast<ssize_t>(previous.size());
        ::close(last);
        if (!written) return 0;
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        char program[] = "/bin/sleep";
        char seconds[] = "60";
        char* arguments[] = {program, seconds, nullptr};
        pid_t pid = 0;
        const int error = ::posix_spawn(&pid, program, nullptr, &attributes, arguments, environ);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) return 0;
        if (pid == wanted) return pid;
        // Another process took it first.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return 0;
}

// Writes the machine-wide next pid: its CTest group runs with no other beside it (RUN_SERIAL), so that
// no other group's pids come round early.
class AgentRunEngineMachineWidePidTest : public AgentRunEngineTest {};

TEST_F(AgentRunEngineMachineWidePidTest, EndingTheProcessesBeforeExitSparesAGroupThatTookADeadAgentsId) {
    auto started = begin("exit-reused", startFor(R"(echo $$ > pid; echo '{"type":"done","exitCode":0}')"), sink, driverWith());
    EXPECT_EQ(startOutcome(started), "");
    ASSERT_TRUE(sink->waitForDone());
    pid_t group = 0;
    std::ifstream(workspace.path() / "pid") >> group;
    ASSERT_GT(group, 1);
    // The agent's group is gone, its leader reaped: the id is free.
    ASSERT_TRUE(eventually([&] { return !groupExists(group); }, std::chrono::seconds(20)));
    // Left to itself the kernel hands out a freed pid again only after every other one, never
    // within the clock tick /proc counts start times in, as this test makes it do.
    const auto reapedBy = platform::bootTicksNow();
    ASSERT_TRUE(eventually([&] { return platform::bootTicksNow() > reapedBy + 1; }));
    const pid_t other = engineTestGroupLeaderWithId(group);
    if (other == 0) GTEST_SKIP() << "the next pid cannot be chosen here";
    ASSERT_TRUE(groupExists(group));
    engine->endProcessesBeforeExit(std::chrono::milliseconds(300));
    int status = 0;
    const pid_t ended = ::waitpid(other, &status, WNOHANG);
    EXPECT_EQ(ended, 0) << "the group that took the id was signalled: " << (ended == other && WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace tamzil::agents
