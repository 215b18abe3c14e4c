// The sidecar drivers running the real Claude and Copilot sidecar programs under node, on stub SDK modules.
#include "tests/Tamzil_Host/AgentDrivers/Sidecar/SidecarDriverFixture.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace tamzil::drivers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::SidecarRecordingSink;
using platform::TimerClock;

const fs::path sidecarStubs = TAMZIL_SIDECAR_STUBS;

class SidecarProgramDriverTest : public testing::SidecarDriverFixture {
protected:
    SidecarProgramDriverTest() {
        environment["CLAUDE_CODE_EXECUTABLE"] = (sidecarStubs / "bin/claude").string();
        environment["TAMZIL_STUB_RECORD"] = (home.path() / "record.jsonl").string();
    }

    // The built-in program, with the stub SDKs as its installed packages.
    std::shared_ptr<SidecarDriver> programDriver(SidecarKind sidecar, const json& scenario) {
        environment["TAMZIL_STUB_SCENARIO"] = scenario.dump();
        return makeDriver(sidecar, sidecar == SidecarKind::claude ? SidecarPackage::claude() : SidecarPackage::copilot(),
                          sidecarStubs / "node_modules");
    }

    std::vector<json> recorded(const std::string& call) const {
        std::vector<json> calls;
        std::istringstream lines(testing::sidecarFileText(home.path() / "record.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            auto entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("call", "") == call) calls.push_back(std::move(entry));
        }
        return calls;
    }

    agents::ApprovalResolution answer(const std::string& approvalId, bool approved, const std::string& decision) {
        return io.run(approvals.resolve(approvalId, approved, decision, ""));
    }
};

TEST_F(SidecarProgramDriverTest, AClaudeTurnRunsToItsDoneWithTheSessionOfItsInitMessage) {
    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(programDriver(SidecarKind::claude, json::object()), "claude-program", startWith("say hello"), sink);
    EXPECT_EQ(startOutcome(started), "");
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0);
    EXPECT_EQ(done->error, "");
    EXPECT_EQ(done->sessionId, "stub-claude-session");
    EXPECT_EQ(sink->eventsOfType("assistant").size(), 1u);
    EXPECT_EQ(sink->eventsOfType("result").size(), 1u);
    const auto queries = recorded("query");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0]["prompt"], "say hello");
    EXPECT_EQ(queries[0]["options"]["cwd"], home.path().string());
    const auto installer = capture->lines("installer");
    EXPECT_EQ(installer.back(), "[ClaudeSidecarInstaller] refreshed stable fingerprint without npm install");
}

TEST_F(SidecarProgramDriverTest, AClaudeStartWithoutALoginIsRefusedWithTheSidecarsText) {
    environment["TAMZIL_STUB_CLAUDE_AUTH"] = R"({"loggedIn": false})";
    environment["TAMZIL_STUB_CLAUDE_AUTH_EXIT"] = "1";
    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(programDriver(SidecarKind::claude, json::object()), "claude-signed-out", startWith("hello"), sink);
    const std::string refusal = startOutcome(started);
    EXPECT_EQ(refusal.rfind("Claude Code is not logged in on this Mac. Run 'claude auth status' locally.", 0), 0u) << refusal;
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 1);
    EXPECT_EQ(done->error, refusal);
    EXPECT_TRUE(recorded("query").empty());
}

TEST_F(SidecarProgramDriverTest, AClaudeToolApprovalTravelsToThePhoneAndBackWithTheSidecarsAck) {
    const json scenario = {{"steps", json::array({{{"tool", {{"name", "Bash"}, {"input", {{"command", "ls"}}}, {"toolUseID", "tu-1"}}}}})}};
    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(programDriver(SidecarKind::claude, scenario), "claude-approval", startWith("list"), sink);
    EXPECT_EQ(startOutcome(started), "");
    const auto requests = sink->eventsOfType("__approval_request__");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["toolCallId"], "tu-1");
    EXPECT_EQ(requests[0]["title"], "ls");
    EXPECT_EQ(answer(requests[0]["approvalId"], true, "accept").status, agents::ApprovalDeliveryStatus::applied);
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0);
    const auto resolved = sink->eventsOfType("__approval_resolved__");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0]["decision"], "accept");
    const auto results = sink->eventsOfType("stub_tool_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["result"]["behavior"], "allow");
}

TEST_F(SidecarProgramDriverTest, AClaudeSidecarThatAcknowledgesTooLateLeavesTheAnswerUnapplied) {
    // The stub holds the sidecar's event loop until the test has let the ack's wait run out.
    TimerClock::Hold hold;
    const auto released = home.path() / "release-hold";
    const json scenario = {{"steps", json::array({{{"tool", {{"name", "Bash"}, {"input", {{"command", "ls"}}}}}, {"detached", true}},
                                                  {{"blockUntil", released.string()}}})}};
    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(programDriver(SidecarKind::claude, scenario), "claude-late-ack", startWith("list"), sink);
    EXPECT_EQ(startOutcome(started), "");
    const auto requests = sink->eventsOfType("__approval_request__");
    ASSERT_EQ(requests.size(), 1u);
    const std::string approvalId = requests[0]["approvalId"];
    auto delivery = boost::asio::co_spawn(main, approvals.resolve(approvalId, true, "accept", ""), boost::asio::use_future);
    ASSERT_TRUE(hold.awaitAndExpire("approval ack timeout", 1));
    ASSERT_EQ(delivery.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(delivery.get().status, agents::ApprovalDeliveryStatus::failed);
    EXPECT_EQ(logged("claude approval ack timed out")["reason"], "no approval_ack in 5s");
    std::ofstream(released).put('\n');
    ASSERT_TRUE(sink->waitForDone());
    EXPECT_EQ(sink->dones().size(), 1u);
}

TEST_F(SidecarProgramDriverTest, ClaudesStopHookReportsLiveBackgroundWorkToTheDriver) {
    const json live = json::array({{{"id", "bg-1"}, {"type", "local_bash"}, {"status", "running"}, {"description", "dev server"},
                                    {"command", "npm run dev"}}});
    const json scenario = {{"steps", json::array({{{"stop", {{"background_tasks", live}}}, {"times", 2}},
                                                  {{"stop", {{"background_tasks", json::array()}}}}})}};
    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(programDriver(SidecarKind::claude, scenario), "claude-background", startWith("serve"), sink);
    EXPECT_EQ(startOutcome(started), "");
    ASSERT_TRUE(sink->waitForDone());
    EXPECT_EQ(loggedCount("claude turn ending with background work still live"), 2u);
    EXPECT_EQ(logged("claude turn ending with background work still live")["command"], "npm run dev");
    EXPECT_FALSE(logged("claude turn ending with no background work").is_null());
    EXPECT_FALSE(logged("claude done while background work was live").is_null());
    EXPECT_TRUE(sink->eventsOfType("background_tasks", 0).empty());
}

TEST_F(SidecarProgramDriverTest, ACancelledClaudeTurnEndsWithTheSidecarsOwnDone) {
    // The engine's cancel grace and its clean-up stand still: the sidecar's own done ends the turn.
    TimerClock::Hold hold;
    const json scenario = {{"steps", json::array({{{"waitForAbort", true}}})}};
    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(programDriver(SidecarKind::claude, scenario), "claude-cancel", startWith("wait"), sink);
    ASSERT_EQ(startOutcome(started), "");
    boost::asio::post(main, [this] { engine->cancel("claude-cancel"); });
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 1);
    EXPECT_EQ(done->error, "Claude Code process aborted by user");
    EXPECT_EQ(sink->eventsOfType("__error__").size(), 1u);
    EXPECT_TRUE(testing::noChildProcessLeft());
    EXPECT_EQ(sink->dones().size(), 1u);
}

TEST_F(SidecarProgramDriverTest, ASecondCancelWithinTheGraceLeavesTheSidecarsOwnDoneAndWithdrawsTheApproval) {
    struct Case {
        SidecarKind sidecar;
        json scenario;
        std::int32_t exitCode;
        std::string error;
    };
    const std::vector<Case> cases = {
        {SidecarKind::claude,
         {{"steps", json::array({{{"tool", {{"name", "Bash"}, {"input", {{"command", "ls"}}}}}},
                                 {{"waitForAbort", true}, {"afterMs", 100}}})}},
         1, "Claude Code process aborted by user"},
        {SidecarKind::copilot,
         {{"steps", json::array({{{"permission", {{"kind", "shell"}}}}, {{"waitForAbort", true}}, {{"sleepMs", 100}}})}}, 0, ""},
    };
    // The engine's cancel grace and its clean-up stand still: the sidecar's own done ends the turn.
    TimerClock::Hold hold;
    for (const auto& c : cases) {
        const std::string turnId = c.sidecar == SidecarKind::claude ? "claude-twice" : "copilot-twice";
        const auto sink = std::make_shared<SidecarRecordingSink>();
        auto started = begin(programDriver(c.sidecar, c.scenario), turnId, startWith("wait"), sink);
        ASSERT_EQ(startOutcome(started), "") << turnId;
        ASSERT_EQ(sink->eventsOfType("__approval_request__").size(), 1u) << turnId;
        ASSERT_EQ(approvals.pendingIds().size(), 1u) << turnId;
        boost::asio::post(main, [this, turnId] {
            engine->cancel(turnId);
            engine->cancel(turnId);
        });
        const auto done = sink->waitForDone();
        ASSERT_TRUE(done) << turnId;
        EXPECT_EQ(done->exitCode, c.exitCode) << turnId;
        EXPECT_EQ(done->error, c.error) << turnId;
        EXPECT_TRUE(testing::sidecarEventually([this] { return approvals.pendingIds().empty(); })) << turnId;
        EXPECT_TRUE(testing::noChildProcessLeft()) << turnId;
        EXPECT_EQ(sink->dones().size(), 1u) << turnId;
    }
}

TEST_F(SidecarProgramDriverTest, ACopilotTurnUsesTheLocalLoginAndAnswersItsPermissionRequest) {
    localLogin = true;
    environment["GITHUB_TOKEN"] = "inherited-token";
    const json scenario = {{"steps", json::array({{{"permission", {{"kind", "shell"}, {"toolCallId", "tc-1"}}}}})}};
    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(programDriver(SidecarKind::copilot, scenario), "copilot-program",
                         startWith("run it", {{"githubToken", "option-token"}}), sink);
    EXPECT_EQ(startOutcome(started), "");
    const auto requests = sink->eventsOfType("__approval_request__");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["title"], "Run a shell command");
    EXPECT_EQ(answer(requests[0]["approvalId"], true, "acceptForSession").status, agents::ApprovalDeliveryStatus::applied);
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0);
    EXPECT_EQ(done->sessionId, "stub-copilot-session");
    const auto results = sink->eventsOfType("stub.permission_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["data"]["result"]["kind"], "approve-for-session");
    const auto clients = recorded("client");
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_FALSE(clients[0]["options"].contains("gitHubToken"));
    const auto phases = startPhaseLines();
    EXPECT_NE(std::find(phases.begin(), phases.end(), "[AgentStart copilot copilot-prog] auth resolved authMode=login"), phases.end());
}

}  // namespace
}  // namespace tamzil::drivers
