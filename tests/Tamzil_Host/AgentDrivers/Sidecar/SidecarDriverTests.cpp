// The Claude and Copilot sidecar drivers with the run engine and a stand-in sidecar under node.
#include "Tamzil_Host/AgentDrivers/HostAgentDrivers.hpp"
#include "tests/Tamzil_Host/AgentDrivers/Sidecar/SidecarDriverFixture.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <utility>

namespace tamzil::drivers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::SidecarRecordingSink;
using platform::TimerClock;

json sidecarSend(json message) { return json::array({"send", std::move(message)}); }
json sidecarAckOk() { return sidecarSend({{"type", "ack"}, {"runId", "r"}, {"ok", true}}); }
json sidecarDoneWith(int exitCode, const std::string& error = "") {
    json done = {{"type", "done"}, {"runId", "r"}, {"exitCode", exitCode}};
    if (!error.empty()) done["error"] = error;
    return sidecarSend(done);
}
json sidecarEvent(json body) { return sidecarSend({{"type", "event"}, {"runId", "r"}, {"event", std::move(body)}}); }
json sidecarApprovalRequest(const std::string& approvalId, const std::string& toolName = "Bash") {
    return sidecarEvent({{"type", "__approval_request__"}, {"approvalId", approvalId}, {"toolCallId", "call-" + approvalId},
                  {"threadId", "r"}, {"toolName", toolName}, {"title", "ls"}, {"description", "list"}, {"input", json::object()}});
}
json sidecarApprovalAck(const std::string& approvalId, bool ok = true) {
    json ack = {{"type", "approval_ack"}, {"approvalId", approvalId}, {"ok", ok}};
    if (!ok) ack["error"] = "unmatched";
    return sidecarSend(ack);
}
json sidecarAwaitHost(const std::string& type) { return json::array({"await", type}); }
json sidecarEchoLast() { return json::array({"echo", nullptr}); }

std::string sidecarSteps(std::initializer_list<json> list) { return json(list).dump(); }

class SidecarDriverTest : public testing::SidecarDriverFixture {
protected:
    std::shared_ptr<SidecarDriver> driverFor(SidecarKind sidecar) { return makeDriver(sidecar, fakeSidecarPackage(sidecar)); }

    // Runs a turn of the stand-in to its done; the echoed messages, in order.
    std::vector<json> echoesOf(SidecarKind sidecar, const std::string& turnId, const v1::agent::AgentTurnStart& start,
                               const std::shared_ptr<SidecarRecordingSink>& sink) {
        auto started = begin(driverFor(sidecar), turnId, start, sink);
        EXPECT_EQ(startOutcome(started), "");
        EXPECT_TRUE(sink->waitForDone());
        std::vector<json> messages;
        for (const auto& echo : sink->eventsOfType("echo", 0)) messages.push_back(echo["message"]);
        return messages;
    }

    json fullOptions() const {
        return {{"model", "option-model"}, {"sessionId", "option-session"}, {"systemPrompt", "Be brief."},
                {"chatTitle", "Fix the build"}, {"permissionMode", "full-access"}, {"runtimeMode", "supervised"},
                {"reasoningLevel", "high"}, {"fastMode", true}, {"mode", "plan"}, {"contextWindow", "1m"},
                {"workingDirectory", "/elsewhere"}, {"githubToken", "gh-token"},
                {"attachments", json::array({{{"url", "https://files.example/a.png"}, {"mediaType", "image/png"}}})}};
    }
    v1::agent::AgentTurnStart fullStart(const std::string& prompt) const {
        auto start = startWith(prompt, fullOptions());
        start.set_model("request-model");
        start.set_session_id("request-session");
        start.set_is_resumed(true);
        auto* server = start.add_mcp_servers();
        server->set_id("docs");
        return start;
    }
    json mcpServers() const {
        return {{"docs",
                 {{"type", "http"},
                  {"url", "https://mcp.example/docs"},
                  {"headers", {{"Authorization", "Bearer device-token"}, {"X-Tamzil-Workspace", home.path().string()}}}}}};
    }
};

TEST_F(SidecarDriverTest, TheClaudeStartMessageCarriesTheTurnInItsForms) {
    const std::string prompt = sidecarSteps({sidecarAckOk(), sidecarEchoLast(), sidecarDoneWith(0)});
    auto minimal = echoesOf(SidecarKind::claude, "claude-minimal", startWith(prompt), std::make_shared<SidecarRecordingSink>());
    ASSERT_EQ(minimal.size(), 1u);
    EXPECT_EQ(minimal[0], (json{{"type", "start"}, {"runId", "claude-minimal"}, {"prompt", prompt},
                                {"workingDirectory", home.path().string()}, {"modelOptions", json::object()}}));

    auto full = echoesOf(SidecarKind::claude, "claude-full-turn", fullStart(prompt), std::make_shared<SidecarRecordingSink>());
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0], (json{{"type", "start"},
                             {"runId", "claude-full-turn"},
                             {"prompt", prompt},
                             {"workingDirectory", "/elsewhere"},
                             {"model", "request-model"},
                             {"sessionId", "request-session"},
                             {"isResumed", true},
                             {"systemPrompt", "Be brief."},
                             {"chatTitle", "Fix the build"},
                             {"runtimeMode", "full-access"},
                             {"modelOptions", {{"mode", "plan"}, {"reasoningLevel", "high"}, {"contextWindow", "1m"}, {"fastMode", true}}},
                             {"attachments",
                              {{{"mediaType", "image/png"}, {"base64", "QQ=="}, {"filename", "a.png"}, {"imageURL", "https://files.example/a.png"}},
                               {{"mediaType", "application/pdf"}, {"base64", "Qg=="}, {"filename", "b.pdf"}, {"imageURL", ""}}}},
                             {"mcpServers", mcpServers()}}));

    const auto phases = startPhaseLines();
    const std::string resolved = "[AgentStart claude claude-full-] request resolved cwd=" + home.path().string() +
                                 " workingDirectory=/elsewhere runtimeMode=full-access resumed=true";
    EXPECT_NE(std::find(phases.begin(), phases.end(), resolved), phases.end());
    const std::string minimalResolved = "[AgentStart claude claude-minim] request resolved cwd=" + home.path().string() +
                                        " workingDirectory=" + home.path().string() + " runtimeMode=- resumed=false";
    EXPECT_NE(std::find(phases.begin(), phases.end(), minimalResolved), phases.end());
    const std::string ready = "[AgentStart claude claude-full-] sidecar ready dt=";
    const std::string script = " script=" + (supportFolder / "claude-sidecar/claude-sidecar.mjs").string();
    EXPECT_TRUE(std::any_of(phases.begin(), phases.end(), [&](const std::string& line) {
        return line.rfind(ready, 0) == 0 && line.size() > script.size() && line.compare(line.size() - script.size(), script.size(), script) == 0;
    }));
}

TEST_F(SidecarDriverTest, TheCopilotStartMessageCarriesItsOwnKeysAndBlobAttachments) {
    const std::string prompt = sidecarSteps({sidecarAckOk(), sidecarEchoLast(), sidecarDoneWith(0)});
    auto minimal = echoesOf(SidecarKind::copilot, "copilot-minimal", startWith(prompt), std::make_shared<SidecarRecordingSink>());
    ASSERT_EQ(minimal.size(), 1u);
    EXPECT_EQ(minimal[0], (json{{"type", "start"}, {"runId", "copilot-minimal"}, {"prompt", prompt},
                                {"workingDirectory", home.path().string()}}));

    auto full = echoesOf(SidecarKind::copilot, "copilot-full", fullStart(prompt), std::make_shared<SidecarRecordingSink>());
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0], (json{{"type", "start"},
                             {"runId", "copilot-full"},
                             {"prompt", prompt},
                             {"workingDirectory", "/elsewhere"},
                             {"model", "request-model"},
                             {"sessionId", "request-session"},
                             {"isResumed", true},
                             {"systemPrompt", "Be brief."},
                             {"permissionMode", "full-access"},
                             {"reasoningEffort", "high"},
                             {"githubToken", "gh-token"},
                             {"attachments",
                              {{{"type", "blob"}, {"data", "QQ=="}, {"mimeType", "image/png"}, {"displayName", "a.png"}},
                               {{"type", "blob"}, {"data", "Qg=="}, {"mimeType", "application/pdf"}, {"displayName", "b.pdf"}}}},
                             {"mcpServers", mcpServers()}}));
    const auto phases = startPhaseLines();
    const std::string resolved = "[AgentStart copilot copilot-full] request resolved cwd=" + home.path().string() +
                                 " workingDirectory=/elsewhere resumed=true";
    EXPECT_NE(std::find(phases.begin(), phases.end(), resolved), phases.end());
}

TEST_F(SidecarDriverTest, CopilotUsesTheComputersOwnLoginOverAToken) {
    struct Case {
        bool localLogin;
        const char* authMode;
        bool tokenSent;
        json inherited;
    };
    const Case cases[] = {{true, "authMode=login", false, nullptr}, {false, "authMode=token", true, "inherited-token"}};
    int index = 0;
    for (const auto& c : cases) {
        localLogin = c.localLogin;
        environment["GITHUB_TOKEN"] = "inherited-token";
        const std::string turnId = "auth-" + std::to_string(index++);
        const std::string prompt = sidecarSteps({sidecarAckOk(), sidecarEchoLast(), json::array({"env", "GITHUB_TOKEN"}), sidecarDoneWith(0)});
        const auto sink = std::make_shared<SidecarRecordingSink>();
        auto started = begin(driverFor(SidecarKind::copilot), turnId, startWith(prompt, {{"githubToken", "option-token"}}), sink);
        EXPECT_EQ(startOutcome(started), "");
        ASSERT_TRUE(sink->waitForDone());
        const auto echoes = sink->eventsOfType("echo");
        ASSERT_EQ(echoes.size(), 1u);
        EXPECT_EQ(echoes[0]["message"].contains("githubToken"), c.tokenSent) << c.authMode;
        if (c.tokenSent) {
            EXPECT_EQ(echoes[0]["message"]["githubToken"], "option-token");
        }
        const auto variables = sink->eventsOfType("env");
        ASSERT_EQ(variables.size(), 1u);
        EXPECT_EQ(variables[0]["value"], c.inherited) << c.authMode;
        const auto phases = startPhaseLines();
        EXPECT_NE(std::find(phases.begin(), phases.end(), "[AgentStart copilot " + turnId + "] auth resolved " + c.authMode), phases.end());
    }
}

TEST_F(SidecarDriverTest, TheAckSettlesTheStartOnceAndARefusalFailsItWithTheSidecarsText) {
    // The engine's clean-up after a settled turn stands still: each sidecar ends with its turn.
    TimerClock::Hold hold;
    struct Case {
        SidecarKind sidecar;
        std::string prompt;
        const char* startError;
        int exitCode;
        const char* doneError;
        std::size_t events;
    };
    const json refusedWithText = sidecarSend({{"type", "ack"}, {"runId", "r"}, {"ok", false}, {"error", "runId already active"}});
    const json refusedWithoutOk = sidecarSend({{"type", "ack"}, {"runId", "r"}});
    const json lateRefusal = sidecarSend({{"type", "ack"}, {"runId", "r"}, {"ok", false}, {"error", "late"}});
    const Case cases[] = {
        {SidecarKind::claude, sidecarSteps({sidecarAckOk(), sidecarAckOk(), sidecarEvent({{"type", "text"}}), sidecarSend({{"type", "done"}, {"runId", "r"}})}), "", 0, "", 1},
        {SidecarKind::claude, sidecarSteps({refusedWithText, json::array({"sleep", 30000})}), "runId already active", 1, "runId already active", 0},
        {SidecarKind::claude, sidecarSteps({refusedWithoutOk}), "claude sidecar rejected start", 1, "claude sidecar rejected start", 0},
        {SidecarKind::copilot, sidecarSteps({refusedWithoutOk}), "copilot sidecar rejected start", 1, "copilot sidecar rejected start", 0},
        {SidecarKind::copilot, sidecarSteps({sidecarAckOk(), sidecarDoneWith(2, "boom"), lateRefusal}), "", 2, "boom", 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto sink = std::make_shared<SidecarRecordingSink>();
        auto started = begin(driverFor(c.sidecar), "ack-" + std::to_string(index++), startWith(c.prompt), sink);
        EXPECT_EQ(startOutcome(started), c.startError) << c.prompt;
        const auto done = sink->waitForDone();
        ASSERT_TRUE(done) << c.prompt;
        EXPECT_EQ(done->exitCode, c.exitCode) << c.prompt;
        EXPECT_EQ(done->error, c.doneError) << c.prompt;
        EXPECT_TRUE(testing::noChildProcessLeft()) << c.prompt;
        EXPECT_EQ(sink->dones().size(), 1u) << c.prompt;
        EXPECT_EQ(sink->events().size(), c.events) << c.prompt;
    }
}

TEST_F(SidecarDriverTest, AnApprovalIsRegisteredBeforeItIsShownAndItsAnswerCountsOnlyOnceTheSidecarAcknowledged) {
    const auto sink = std::make_shared<SidecarRecordingSink>();
    const std::string prompt =
        sidecarSteps({sidecarAckOk(), sidecarApprovalRequest("a1"), sidecarAwaitHost("approval_response"), sidecarEchoLast(), sidecarApprovalAck("a1"),
               sidecarEvent({{"type", "__approval_resolved__"}, {"approvalId", "a1"}}), sidecarApprovalRequest("a2", "Edit"),
               sidecarAwaitHost("approval_response"), sidecarEchoLast(), sidecarApprovalAck("a2"), sidecarDoneWith(0)});
    auto started = begin(driverFor(SidecarKind::claude), "approvals", startWith(prompt), sink);
    EXPECT_EQ(startOutcome(started), "");

    ASSERT_EQ(sink->eventsOfType("__approval_request__").size(), 1u);
    EXPECT_EQ(approvals.pendingIds(), std::vector<std::string>{"a1"});
    EXPECT_EQ(logged("approval request registered"),
              (json{{"approvalId", "a1"}, {"turnId", "approvals"}, {"agent", "claude"}, {"toolCallId", "call-a1"}, {"toolName", "Bash"}}));
    const auto first = io.run(approvals.resolve("a1", true, "", ""));
    EXPECT_EQ(first.status, agents::ApprovalDeliveryStatus::applied);

    ASSERT_EQ(sink->eventsOfType("__approval_request__", 2).size(), 2u);
    const auto second = io.run(approvals.resolve("a2", false, "decline", "not that file"));
    EXPECT_EQ(second.status, agents::ApprovalDeliveryStatus::applied);

    ASSERT_TRUE(sink->waitForDone());
    const auto echoes = sink->eventsOfType("echo", 2);
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_EQ(echoes[0]["message"], (json{{"type", "approval_response"}, {"runId", "approvals"}, {"approvalId", "a1"},
                                          {"approved", true}, {"decision", "accept"}, {"reason", ""}}));
    EXPECT_EQ(echoes[1]["message"], (json{{"type", "approval_response"}, {"runId", "approvals"}, {"approvalId", "a2"},
                                          {"approved", false}, {"decision", "decline"}, {"reason", "not that file"}}));
    EXPECT_EQ(sink->eventsOfType("__approval_resolved__").size(), 1u);
    EXPECT_TRUE(approvals.pendingIds().empty());
}

TEST_F(SidecarDriverTest, AnApprovalAnswerWithoutAGoodAckIsNeverReportedAsApplied) {
    // The wait for an ack runs out only when the test says: the stand-in holds the "slow" ack back
    // until then, and the "refused" ack ends its wait by order.
    TimerClock::Hold hold;
    std::size_t ackWaits = 0;
    for (const SidecarKind sidecar : {SidecarKind::claude, SidecarKind::copilot}) {
        const std::string name = sidecar == SidecarKind::claude ? "claude" : "copilot";
        capture->clear();
        const auto sink = std::make_shared<SidecarRecordingSink>();
        const auto timedOut = home.path() / ("timed-out-" + name);
        const std::string prompt =
            sidecarSteps({sidecarAckOk(), sidecarApprovalRequest("slow"), sidecarAwaitHost("approval_response"),
                          json::array({"awaitFile", timedOut.string()}), sidecarApprovalAck("slow"),
                   sidecarApprovalRequest("refused", "Write"), sidecarAwaitHost("approval_response"), sidecarApprovalAck("refused", false),
                   sidecarSend({{"type", "approval_ack"}, {"ok", true}}), sidecarDoneWith(0)});
        auto started = begin(driverFor(sidecar), "acks-" + name, startWith(prompt), sink);
        EXPECT_EQ(startOutcome(started), "");

        ASSERT_EQ(sink->eventsOfType("__approval_request__").size(), 1u);
        auto late = asio::co_spawn(main, approvals.resolve("slow", true, "accept", ""), asio::use_future);
        ASSERT_TRUE(hold.awaitAndExpire("approval ack timeout", ++ackWaits));
        ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(late.get().status, agents::ApprovalDeliveryStatus::failed) << name;
        EXPECT_EQ(logged(name + " approval ack timed out"), (json{{"turnId", "acks-" + name}, {"approvalId", "slow"},
                                                                  {"reason", "no approval_ack in 5s"}, {"toolCallId", "call-slow"},
                                                                  {"toolName", "Bash"}}));
        // Only now does the stand-in acknowledge the answer: too late to count.
        std::ofstream(timedOut).put('\n');

        ASSERT_EQ(sink->eventsOfType("__approval_request__", 2).size(), 2u);
        const auto refused = io.run(approvals.resolve("refused", true, "acceptForSession", ""));
        ++ackWaits;
        EXPECT_EQ(refused.status, agents::ApprovalDeliveryStatus::failed) << name;
        EXPECT_EQ(logged(name + " sidecar could not apply approval"),
                  (json{{"turnId", "acks-" + name}, {"approvalId", "refused"}, {"reason", "unmatched"}, {"toolCallId", "call-refused"},
                        {"toolName", "Write"}}));
        EXPECT_EQ(logged(name + " approval_ack has no approvalId"),
                  (json{{"turnId", "acks-" + name}, {"approvalId", ""}, {"reason", "malformed ack"}, {"toolCallId", ""}, {"toolName", ""}}));
        const auto done = sink->waitForDone();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->exitCode, 0);
        // Both approvals still wait for an answer that reaches the agent.
        EXPECT_TRUE(testing::sidecarEventually([&] { return approvals.pendingIds().empty(); }));
    }
    for (const auto& wait : hold.waits())
        if (wait.name == "approval ack timeout") EXPECT_EQ(wait.length, TimerClock::duration(approvalAckTimeout));
}

TEST_F(SidecarDriverTest, DeliveriesStillWaitingAtTurnEndAreAbandonedAndASecondDeliveryEndsTheFirst) {
    const auto sink = std::make_shared<SidecarRecordingSink>();
    const std::string prompt =
        sidecarSteps({sidecarAckOk(), sidecarApprovalRequest("a1"), sidecarApprovalRequest("a2"), sidecarApprovalRequest("a3"), sidecarAwaitHost("approval_response"), sidecarEchoLast(),
               sidecarAwaitHost("approval_response"), sidecarEchoLast(), sidecarApprovalAck("a1"), sidecarAwaitHost("approval_response"), sidecarEchoLast(),
               sidecarAwaitHost("approval_response"), sidecarEchoLast(), sidecarDoneWith(0)});
    auto started = begin(driverFor(SidecarKind::claude), "abandoned", startWith(prompt), sink);
    EXPECT_EQ(startOutcome(started), "");
    ASSERT_EQ(sink->eventsOfType("__approval_request__", 3).size(), 3u);

    auto firstDelivery = asio::co_spawn(main, approvals.resolve("a1", true, "accept", ""), asio::use_future);
    ASSERT_EQ(sink->eventsOfType("echo", 1).size(), 1u);
    auto secondDelivery = asio::co_spawn(main, approvals.resolve("a1", true, "accept", ""), asio::use_future);
    ASSERT_EQ(firstDelivery.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(firstDelivery.get().status, agents::ApprovalDeliveryStatus::failed);
    ASSERT_EQ(secondDelivery.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(secondDelivery.get().status, agents::ApprovalDeliveryStatus::applied);

    auto third = asio::co_spawn(main, approvals.resolve("a2", true, "accept", ""), asio::use_future);
    auto fourth = asio::co_spawn(main, approvals.resolve("a3", true, "accept", ""), asio::use_future);
    ASSERT_TRUE(sink->waitForDone());
    ASSERT_EQ(third.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(fourth.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(third.get().status, agents::ApprovalDeliveryStatus::failed);
    EXPECT_EQ(fourth.get().status, agents::ApprovalDeliveryStatus::failed);
    EXPECT_EQ(loggedCount("claude approval ack abandoned at turn end"), 2u);
    EXPECT_EQ(logged("claude approval ack abandoned at turn end")["reason"], "run finalized");
}

TEST_F(SidecarDriverTest, AnAnswerAfterTheRunOrTheDriverIsGoneIsDropped) {
    // An ended turn's approvals are withdrawn on the engine's main strand, after the turn's end: an answer can
    // come in between. This engine's main strand runs on a thread the test holds, so the answer surely does.
    tamzil::testing::IoThread heldThread;
    const auto heldMain = asio::make_strand(heldThread.executor());
    struct Release {
        std::promise<void> promise;
        bool done = false;
        void operator()() {
            if (!std::exchange(done, true)) promise.set_value();
        }
        ~Release() { (*this)(); }
    } release;
    agents::AgentRunServices services;
    services.mainExecutor = heldMain;
    services.processExecutor = io.executor();
    services.approvalRouter = &approvals;
    services.userInputRouter = &userInputs;
    services.logger = logger;
    const auto heldEngine = agents::AgentRunEngine::make(std::move(services));

    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto driver = driverFor(SidecarKind::copilot);
    const auto endTurn = home.path() / "end-the-turn";
    const std::string prompt =
        sidecarSteps({sidecarApprovalRequest("orphan"), sidecarAckOk(), json::array({"awaitFile", endTurn.string()}), sidecarDoneWith(0)});
    auto started = asio::co_spawn(heldMain, heldEngine->start("dropped", startWith(prompt), sink, driver), asio::use_future);
    EXPECT_EQ(startOutcome(started), "");
    ASSERT_TRUE(testing::sidecarEventually([&] { return !approvals.pendingIds().empty(); }));
    asio::post(heldMain, [held = release.promise.get_future().share()] { held.wait(); });
    std::ofstream(endTurn).put('\n');
    ASSERT_TRUE(sink->waitForDone());
    EXPECT_TRUE(testing::sidecarEventually([&] {
        io.run(approvals.resolve("orphan", true, "accept", ""));
        return loggedCount("copilot approval dropped — run deallocated") > 0;
    }));
    EXPECT_EQ(logged("copilot approval dropped — run deallocated")["reason"], "run deallocated");

    driver.reset();
    EXPECT_EQ(io.run(approvals.resolve("orphan", true, "accept", "")).status, agents::ApprovalDeliveryStatus::failed);
    EXPECT_EQ(logged("copilot approval dropped — driver deallocated"),
              (json{{"turnId", "dropped"}, {"approvalId", "orphan"}, {"reason", "driver deallocated"}, {"toolCallId", "call-orphan"},
                    {"toolName", "Bash"}}));
    // Let go, the engine withdraws it.
    release();
    EXPECT_TRUE(testing::sidecarEventually([&] { return approvals.pendingIds().empty(); }));
}

TEST_F(SidecarDriverTest, ClaudeBackgroundWorkIsMarkedAndLoggedWhileCopilotIgnoresTheReport) {
    const json tasks = json::array({{{"id", "b1"}, {"type", "local_bash"}, {"status", "running"}, {"description", "watch"},
                                     {"command", "npm run dev"}}});
    const std::string prompt = sidecarSteps(
        {sidecarAckOk(), sidecarSend({{"type", "background_tasks"}, {"runId", "r"}, {"tasks", tasks}, {"stopBlocks", 0}}),
         sidecarSend({{"type", "background_tasks"}, {"runId", "r"}, {"tasks", json::array()}, {"stopBlocks", 1}}),
         sidecarEvent({{"type", "system"}, {"subtype", "task_started"}, {"task_id", "b1"}, {"task_type", "local_bash"}, {"description", "watch"},
                {"tool_use_id", "tu1"}}),
         sidecarEvent({{"type", "system"}, {"subtype", "task_updated"}, {"task_id", "b1"},
                {"patch", {{"status", "completed"}, {"is_backgrounded", true}}}}),
         sidecarEvent({{"type", "system"}, {"subtype", "task_notification"}, {"task_id", "b1"}, {"status", "completed"}, {"summary", "done"},
                {"output_file", "out.txt"}}),
         sidecarDoneWith(0)});
    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(driverFor(SidecarKind::claude), "background", startWith(prompt), sink);
    EXPECT_EQ(startOutcome(started), "");
    ASSERT_TRUE(sink->waitForDone());
    EXPECT_EQ(sink->events().size(), 3u);
    EXPECT_EQ(logged("claude turn ending with background work still live"),
              (json{{"turnId", "background"}, {"taskId", "b1"}, {"taskType", "local_bash"}, {"status", "running"},
                    {"description", "watch"}, {"command", "npm run dev"}, {"liveTasks", 1}}));
    EXPECT_EQ(logged("claude turn ending with no background work"), (json{{"turnId", "background"}}));
    EXPECT_EQ(logged("claude background task started"), (json{{"turnId", "background"}, {"taskId", "b1"}, {"taskType", "local_bash"},
                                                               {"description", "watch"}, {"toolUseId", "tu1"}}));
    EXPECT_EQ(logged("claude background task updated"),
              (json{{"turnId", "background"}, {"taskId", "b1"}, {"status", "completed"}, {"isBackgrounded", "true"}, {"error", ""}}));
    EXPECT_EQ(logged("claude background task settled"), (json{{"turnId", "background"}, {"taskId", "b1"}, {"status", "completed"},
                                                               {"summary", "done"}, {"outputFile", "out.txt"}}));
    EXPECT_EQ(logged("claude done while background work was live"), (json{{"turnId", "background"}}));

    capture->clear();
    const auto copilotSink = std::make_shared<SidecarRecordingSink>();
    auto copilot = begin(driverFor(SidecarKind::copilot), "copilot-background", startWith(prompt), copilotSink);
    EXPECT_EQ(startOutcome(copilot), "");
    ASSERT_TRUE(copilotSink->waitForDone());
    EXPECT_EQ(copilotSink->events().size(), 3u);
    EXPECT_TRUE(capture->lines("agent").empty());
}

TEST_F(SidecarDriverTest, ACancelIsWrittenToTheSidecarWhoseDoneEndsTheTurnElseTheEngineEndsIt) {
    // The cancel grace runs out only when the test says: the sidecar's own done ends its turn by order.
    TimerClock::Hold hold;
    struct Case {
        std::string prompt;
        int exitCode;
        const char* error;
    };
    const Case cases[] = {
        {sidecarSteps({sidecarAckOk(), sidecarAwaitHost("cancel"), sidecarEchoLast(), sidecarAckOk(), sidecarDoneWith(1, "Claude run cancelled")}), 1, "Claude run cancelled"},
        {sidecarSteps({sidecarAckOk(), json::array({"sleep", 30000})}), 130, ""},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        const auto sink = std::make_shared<SidecarRecordingSink>();
        const std::string turnId = "cancel-" + std::to_string(index++);
        auto started = begin(driverFor(SidecarKind::claude), turnId, startWith(c.prompt), sink);
        ASSERT_EQ(startOutcome(started), "");
        asio::post(main, [this, turnId] { engine->cancel(turnId); });
        ASSERT_TRUE(hold.awaitWaits("agent cancel grace", index));
        if (c.exitCode == 130) {
            EXPECT_FALSE(sink->waitForDone(200ms));
            ASSERT_TRUE(hold.awaitAndExpire("agent cancel grace", index));
        }
        const auto done = sink->waitForDone();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->exitCode, c.exitCode);
        EXPECT_EQ(done->error, c.error);
        if (c.exitCode == 1) {
            EXPECT_EQ(sink->eventsOfType("echo")[0]["message"], (json{{"type", "cancel"}, {"runId", turnId}}));
        }
        EXPECT_TRUE(testing::noChildProcessLeft());
        EXPECT_EQ(sink->dones().size(), 1u);
    }
}

TEST_F(SidecarDriverTest, LinesOutsideTheProtocolChangeNothingAndQuestionsAreAnsweredWithoutAWait) {
    const std::string prompt =
        sidecarSteps({sidecarAckOk(), json::array({"raw", "not json"}), json::array({"raw", "[1]"}), json::array({"raw", "{}"}),
               sidecarSend({{"type", "mystery"}}), sidecarSend({{"type", "event"}, {"runId", "r"}, {"event", "text"}}),
               sidecarEvent({{"type", "__approval_request__"}, {"toolName", "Bash"}}),
               sidecarEvent({{"type", "__user_input_request__"}, {"requestId", "q1"}, {"questions", json::array()}}),
               sidecarAwaitHost("user_input_response"), sidecarEchoLast(), sidecarDoneWith(0)});
    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(driverFor(SidecarKind::copilot), "questions", startWith(prompt), sink);
    EXPECT_EQ(startOutcome(started), "");
    ASSERT_EQ(sink->eventsOfType("__user_input_request__").size(), 1u);
    EXPECT_EQ(sink->eventsOfType("__approval_request__").size(), 1u);
    EXPECT_TRUE(approvals.pendingIds().empty());
    ASSERT_TRUE(testing::sidecarEventually([&] { return userInputs.pendingIds() == std::vector<std::string>{"q1"}; }));
    auto answer = userInputs.take("q1");
    ASSERT_TRUE(answer);
    (*answer)(json{{"answer", "yes"}});
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0);
    EXPECT_EQ(sink->eventsOfType("echo")[0]["message"],
              (json{{"type", "user_input_response"}, {"runId", "questions"}, {"requestId", "q1"}, {"answers", {{"answer", "yes"}}}}));
    EXPECT_EQ(sink->events().size(), 3u);
}

TEST_F(SidecarDriverTest, ASidecarFolderWithAQuoteInItsPathStillStarts) {
    EXPECT_EQ(SidecarDriver::launchCommand("/a/it's/claude-sidecar.mjs"), "cd '/a/it'\\''s' && exec node 'claude-sidecar.mjs'");
    supportFolder = home.path() / "it's $(here)";
    const auto sink = std::make_shared<SidecarRecordingSink>();
    auto started = begin(driverFor(SidecarKind::claude), "quoted", startWith(sidecarSteps({sidecarAckOk(), sidecarDoneWith(0)})), sink);
    EXPECT_EQ(startOutcome(started), "");
    const auto done = sink->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0);
}

TEST_F(SidecarDriverTest, TheHostStartsClaudeAndCopilotTurnsThroughTheirSidecarDrivers) {
    const auto table = hostAgentDriverTable({});
    for (const auto kind : {v1::agent::AGENT_KIND_CLAUDE, v1::agent::AGENT_KIND_COPILOT}) {
        const auto* entry = table.find(kind);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->driver->kind(), kind);
        EXPECT_TRUE(entry->driver->awaitsSidecarAck());
        EXPECT_FALSE(entry->driver->supportsSteer());
        EXPECT_EQ(entry->startedPhase, "sidecar acked");
    }
}

}  // namespace
}  // namespace tamzil::drivers
