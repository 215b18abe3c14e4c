// The Codex driver through the run engine against a fake app-server that logs what it reads and answers as scripted.
#include "tests/Tamzil_Host/AgentDrivers/Codex/CodexDriverTestSupport.hpp"

#include <gtest/gtest.h>

namespace tamzil::drivers::testing {
namespace {

constexpr const char* commandApproval = "item/commandExecution/requestApproval";
constexpr const char* fileChangeApproval = "item/fileChange/requestApproval";

json codexServerRequest(const json& id, const std::string& method, const json& params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

json codexNotification(const std::string& method, const json& params) {
    return {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

// Arrays inside one another, levels deep.
json codexNested(int levels) {
    json value = json::array();
    for (int level = 1; level < levels; ++level) value = json::array({std::move(value)});
    return value;
}

// The script that writes the lines once turn/start was answered.
json codexAfterTurnStart(const std::vector<json>& lines) { return {{"after", {{"turn/start", json(lines)}}}}; }

class CodexFakeAppServerTest : public CodexDriverTest {
protected:
    void SetUp() override {
        home.writeProgram(".local/bin/codex", std::string("exec node '") + TAMZIL_FAKE_CODEX_TURN_SERVER + "' \"$@\"\n");
    }
    // A key the host itself has, which a turn may replace or strip.
    host::EnvironmentMap environment() const override {
        auto environment = CodexDriverTest::environment();
        environment["OPENAI_API_KEY"] = "inherited-key";
        return environment;
    }

    // The approval requests the phone saw, once there are `count`.
    static std::vector<json> approvalRequests(const CodexTestTurn& turn, std::size_t count) {
        std::vector<json> found;
        codexEventually([&] {
            found.clear();
            for (const auto& event : turn.sink->events())
                if (event.value("type", "") == "__approval_request__") found.push_back(event);
            return found.size() >= count;
        });
        return found;
    }

    // The phone's answer through the router; its delivery status.
    std::string answer(const std::string& approvalId, bool approved, const std::string& decision, const std::string& reason) {
        auto resolving = asio::co_spawn(main, approvals.resolve(approvalId, approved, decision, reason), asio::use_future);
        return std::string(agents::approvalDeliveryStatusText(resolving.get().status));
    }

    static std::size_t countReceived(const CodexTestTurn& turn, const std::string& key) {
        std::size_t count = 0;
        for (const auto& line : turn.received())
            if (line.value("method", "") == key || (!line.contains("method") && "response:" + line.value("id", json()).dump() == key))
                ++count;
        return count;
    }
};

TEST_F(CodexFakeAppServerTest, TheHandshakeCarriesTheRuntimeModeAndModelOptionTables) {
    struct Case {
        std::string name;
        json options;
        std::string model;
        std::string approvalPolicy, sandbox, sandboxType;
        json effort;
        std::optional<std::string> speedTier;
        json collaborationMode;
        bool withMcpServer = false;
    };
    const auto collaboration = [](const char* mode, const char* model, const char* effort) {
        return json{{"mode", mode}, {"settings", {{"model", model}, {"reasoning_effort", effort}}}};
    };
    const std::vector<Case> cases = {
        {"no mode", json::object(), "", "untrusted", "workspace-write", "workspaceWrite", "medium", std::nullopt,
         collaboration("default", "gpt-5.5", "medium")},
        {"full access", {{"runtimeMode", "full-access"}}, "", "never", "danger-full-access", "dangerFullAccess", "medium",
         std::nullopt, collaboration("default", "gpt-5.5", "medium")},
        {"letter case differs", {{"runtimeMode", "Full-Access"}}, "", "untrusted", "workspace-write", "workspaceWrite", "medium",
         std::nullopt, collaboration("default", "gpt-5.5", "medium")},
        {"blank for hyphen", {{"runtimeMode", "full access"}}, "", "untrusted", "workspace-write", "workspaceWrite", "medium",
         std::nullopt, collaboration("default", "gpt-5.5", "medium")},
        {"permissionMode first", {{"permissionMode", "auto-accept-edits"}, {"runtimeMode", "full-access"}}, "", "on-request",
         "workspace-write", "workspaceWrite", "medium", std::nullopt, collaboration("default", "gpt-5.5", "medium")},
        {"empty permissionMode", {{"permissionMode", ""}, {"runtimeMode", "full-access"}}, "", "never", "danger-full-access",
         "dangerFullAccess", "medium", std::nullopt, collaboration("default", "gpt-5.5", "medium")},
        {"reasoning, not fast", {{"reasoningLevel", "high"}, {"fastMode", false}}, "", "untrusted", "workspace-write",
         "workspaceWrite", "high", std::nullopt, collaboration("default", "gpt-5.5", "high")},
        {"plan, fast, model", {{"mode", "plan"}, {"fastMode", true}}, "gpt-x", "untrusted", "workspace-write", "workspaceWrite",
         "medium", "fast", collaboration("plan", "gpt-x", "medium")},
        {"number inside modelOptions", {{"modelOptions", {{"reasoningLevel", 3}, {"mode", "build"}}}}, "", "untrusted",
         "workspace-write", "workspaceWrite", 3, std::nullopt, collaboration("default", "gpt-5.5", "medium")},
        {"an MCP server", json::object(), "", "untrusted", "workspace-write", "workspaceWrite", "medium", std::nullopt,
         collaboration("default", "gpt-5.5", "medium"), true},
    };
    const auto addMcpServer = [](v1::agent::AgentTurnStart& start) {
        auto& server = *start.add_mcp_servers();
        server.set_id("docs-1");
        server.set_label("Docs");
    };
    std::vector<std::unique_ptr<CodexTestTurn>> turns;
    for (const auto& c : cases)
        turns.push_back(startTurn(json::object(), c.options, [&](v1::agent::AgentTurnStart& start) {
            start.set_model(c.model);
            if (c.withMcpServer) addMcpServer(start);
        }));
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        const auto& turn = *turns[index];
        ASSERT_TRUE(turn.waitForReceived("turn/start", 10s)) << c.name;
        const auto received = turn.received();
        ASSERT_EQ(received.size(), 4u) << c.name;
        EXPECT_EQ(received[0], json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                     {"params", {{"clientInfo", {{"name", "tamzil-host"}, {"title", "Tamzil Host"}, {"version", "0.1.0"}}},
                                                 {"capabilities", {{"experimentalApi", true}}}}}}))
            << c.name;
        EXPECT_EQ(received[1], codexNotification("initialized", json::object())) << c.name;
        json thread = {{"cwd", turn.workspace.path().string()}, {"approvalPolicy", c.approvalPolicy}, {"sandbox", c.sandbox}};
        if (!c.model.empty()) thread["model"] = c.model;
        if (c.withMcpServer) {
            v1::agent::AgentTurnStart start;
            addMcpServer(start);
            const auto servers = mcpServers->codexMcpServerConfig(start.mcp_servers(), turn.workspace.path().string());
            ASSERT_TRUE(servers && servers->contains("docs")) << c.name;
            thread["config"] = {{"mcp_servers", *servers}};
        }
        EXPECT_EQ(received[2], json({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "thread/start"}, {"params", thread}})) << c.name;
        json turnParams = {{"threadId", "thread-new"},
                           {"input", {{{"type", "text"}, {"text", "fix the build"}}}},
                           {"approvalPolicy", c.approvalPolicy},
                           {"sandboxPolicy", {{"type", c.sandboxType}}},
                           {"effort", c.effort},
                           {"collaborationMode", c.collaborationMode}};
        if (c.speedTier) turnParams["speedTier"] = *c.speedTier;
        if (!c.model.empty()) turnParams["model"] = c.model;
        EXPECT_EQ(received[3], json({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "turn/start"}, {"params", turnParams}})) << c.name;
        const auto init = turn.sink->waitForEvent("__init__");
        EXPECT_EQ(init, json({{"type", "__init__"}, {"sessionId", "thread-new"}})) << c.name;
    }
    EXPECT_EQ(keychain->readsOnWatchedStrand(), 0) << "the device token is read on the blocking pool";
}

TEST_F(CodexFakeAppServerTest, AResumedTurnResumesItsThreadOrFallsBackToANewOne) {
    struct Case {
        std::string name;
        bool resumed;
        std::string sessionId;
        json script;
        std::vector<std::string> methods;  // the requests after initialize, in order, ids 2, 3, ...
        std::string threadId;
    };
    const json refuseResume = {{"answers", {{"thread/resume", {{"error", {{"code", -32600}, {"message", "no rollout"}}}}}}}};
    const std::vector<Case> cases = {
        {"resumed", true, "thread-old", json::object(), {"thread/resume", "turn/start"}, "thread-resumed"},
        {"resume refused", true, "thread-old", refuseResume, {"thread/resume", "thread/start", "turn/start"}, "thread-new"},
        {"no session to resume", true, "", json::object(), {"thread/start", "turn/start"}, "thread-new"},
        {"not resumed", false, "thread-old", json::object(), {"thread/start", "turn/start"}, "thread-new"},
    };
    std::vector<std::unique_ptr<CodexTestTurn>> turns;
    for (const auto& c : cases)
        turns.push_back(startTurn(c.script, json::object(), [&](v1::agent::AgentTurnStart& start) {
            start.set_is_resumed(c.resumed);
            start.set_session_id(c.sessionId);
        }));
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        const auto& turn = *turns[index];
        ASSERT_TRUE(turn.waitForReceived("turn/start", 10s)) << c.name;
        std::vector<std::string> methods;
        std::vector<json> ids;
        for (const auto& line : turn.received())
            if (line.contains("id") && line["method"] != "initialize") {
                methods.push_back(line["method"]);
                ids.push_back(line["id"]);
                if (line["method"] == "thread/resume") {
                    EXPECT_EQ(line["params"]["threadId"], "thread-old") << c.name;
                }
                if (line["method"] == "thread/start") {
                    EXPECT_FALSE(line["params"].contains("threadId")) << c.name;
                }
                if (line["method"] == "turn/start") {
                    EXPECT_EQ(line["params"]["threadId"], c.threadId) << c.name;
                }
            }
        EXPECT_EQ(methods, c.methods) << c.name;
        for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 2) << c.name;
        const auto init = turn.sink->waitForEvent("__init__");
        ASSERT_TRUE(init) << c.name;
        EXPECT_EQ((*init)["sessionId"], c.threadId) << c.name;
        EXPECT_TRUE(turn.sink->dones().empty()) << c.name;
    }
}

TEST_F(CodexFakeAppServerTest, AFailedHandshakeEndsTheTurnWithTheErrorAndTheStandardError) {
    struct Case {
        std::string name;
        json script;
        std::string message;
    };
    const std::string longStderr(1000, 'e');
    const std::vector<Case> cases = {
        {"thread without id", {{"answers", {{"thread/start", {{"result", {{"thread", {{"id", 7}}}, {"threadId", 8}}}}}}}},
         "thread/start returned no thread id"},
        {"standard error", {{"answers", {{"thread/start", {{"result", json::object()}}}}}, {"stderr", "codex: no config\n"}},
         "thread/start returned no thread id | stderr: codex: no config\n"},
        {"first 500 characters", {{"answers", {{"thread/start", {{"result", nullptr}}}}}, {"stderr", longStderr}},
         "thread/start returned no thread id | stderr: " + longStderr.substr(0, 500)},
        {"error with data",
         {{"answers", {{"initialize", {{"error", {{"code", -32600}, {"message", "bad"}, {"data", {{"why", "old"}}}}}}}}}},
         R"(JSON-RPC error -32600: bad - {"why":"old"})"},
        {"turn refused", {{"answers", {{"turn/start", {{"error", {{"code", -32601}}}}}}}}, "JSON-RPC error -32601: (no message)"},
        {"error without text", {{"answers", {{"initialize", {{"error", ""}}}}}}, CodexDriver::textlessFailure},
        {"answer nested too deep", {{"answers", {{"thread/start", {{"result", codexNested(70)}}}}}}, CodexDriver::tooDeepResponseError},
    };
    std::vector<std::unique_ptr<CodexTestTurn>> turns;
    for (const auto& c : cases) turns.push_back(startTurn(c.script));
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        const auto& turn = *turns[index];
        const auto done = turn.sink->waitForDone(10s);
        ASSERT_TRUE(done) << c.name;
        EXPECT_EQ(done->exitCode, 1) << c.name;
        EXPECT_EQ(done->error, c.message) << c.name;
        const auto error = turn.sink->waitForEvent("__error__");
        EXPECT_EQ(error, json({{"type", "__error__"}, {"message", c.message}})) << c.name;
        EXPECT_EQ(turn.started.wait_for(30s), std::future_status::ready) << c.name;
    }
}

TEST_F(CodexFakeAppServerTest, NotificationsAreForwardedWithImagesElidedAndEndTheTurnAsTheySay) {
    const std::string image = "data:image/png;base64,iVBORw0KGgo=";
    const json item = codexNotification(
        "item/completed", {{"item", {{"content", {{{"type", "image"}, {"url", "DATA:IMAGE/PNG;BASE64,AAAA"}}, {{"text", image}}}},
                                     {"note", "data:image/ without the marker"},
                                     {image, "key kept"}}}});
    const json elided = codexNotification(
        "item/completed", {{"item", {{"content", {{{"type", "image"}, {"url", "tamzil://inline-image-elided"}}, {{"text", "tamzil://inline-image-elided"}}}},
                                     {"note", "data:image/ without the marker"},
                                     {image, "key kept"}}}});
    const json retrying = codexNotification("error", {{"message", "stream disconnected"}, {"willRetry", true}});
    struct Case {
        std::string name;
        json last;
        std::int32_t exitCode;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"completed", codexNotification("turn/completed", {{"turn", {{"id", "turn-a"}, {"status", "completed"}}}}), 0, ""},
        {"failed with message",
         codexNotification("turn/completed", {{"turn", {{"status", "failed"}, {"error", {{"message", "boom"}}}}}}), 1, "boom"},
        {"interrupted status", codexNotification("turn/completed", {{"turn", {{"status", "interrupted"}}}}), 1,
         "Turn ended with status: interrupted"},
        {"turn/failed", codexNotification("turn/failed", json::object()), 1, "Codex turn ended: turn/failed"},
        {"error", codexNotification("error", {{"message", "quota"}, {"willRetry", false}}), 1, "quota"},
        {"session.error", codexNotification("session.error", {{"error", "gone"}}), 1, "gone"},
    };
    std::vector<std::unique_ptr<CodexTestTurn>> turns;
    for (const auto& c : cases) {
        const std::vector<json> lines = {item, codexNotification("codex/event/agent_message", {{"msg", "hidden"}}),
                            codexNotification("thread/tokenUsage/updated", {{"n", 1}}), retrying, c.last,
                            codexNotification("item/started", {{"late", true}})};
        turns.push_back(startTurn(codexAfterTurnStart(lines)));
    }
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        const auto& turn = *turns[index];
        const auto done = turn.sink->waitForDone(10s);
        ASSERT_TRUE(done) << c.name;
        EXPECT_EQ(done->exitCode, c.exitCode) << c.name;
        EXPECT_EQ(done->error, c.error) << c.name;
        EXPECT_EQ(done->sessionId, "thread-new") << c.name;
        const auto events = turn.sink->events();
        ASSERT_GE(events.size(), 5u) << c.name;
        EXPECT_EQ(events[1], elided) << c.name;
        EXPECT_EQ(events[2]["method"], "thread/tokenUsage/updated") << c.name;
        EXPECT_EQ(events[3], retrying) << c.name;
        EXPECT_EQ(events[4], c.last) << c.name;
        EXPECT_EQ(turn.sink->dones().size(), 1u) << c.name;
    }
}

TEST_F(CodexFakeAppServerTest, ANotificationNestedDeeperThanALineIsReadIsDroppedWholeAndATurnEndAmongThemEndsTheTurn) {
    const json deepItem = codexNotification("item/completed", {{"detail", codexNested(70)}});
    const json deepRetry = codexNotification("error", {{"detail", codexNested(70)}, {"willRetry", true}});
    const json deepFailure = codexNotification(
        "turn/completed", {{"turn", {{"status", "failed"}, {"error", {{"message", "deep"}}}}}, {"detail", codexNested(70)}});
    const json failure = codexNotification("turn/failed", {{"message", "after the deep line"}});
    const auto turn = startTurn(codexAfterTurnStart({deepItem, deepRetry, deepFailure, failure}));
    const auto done = turn->sink->waitForDone(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 1);
    EXPECT_EQ(done->error, std::string(CodexDriver::tooDeepTurnEndError) + ": turn/completed");
    EXPECT_EQ(turn->sink->names(), (std::vector<std::string>{"__init__", "__error__"}));
}

TEST_F(CodexFakeAppServerTest, ApprovalsAreAnsweredByTheRuntimeModeOrByThePhone) {
    struct Case {
        std::string name;
        json options;
        std::string method;
        bool automatic;
    };
    const std::vector<Case> cases = {
        {"full access, command", {{"runtimeMode", "full-access"}}, commandApproval, true},
        {"auto edits, file change", {{"runtimeMode", "auto-accept-edits"}}, fileChangeApproval, true},
        {"auto edits, other letter case", {{"runtimeMode", "auto-accept-edits"}}, "item/FILE_CHANGE/approve", true},
        {"auto edits, command", {{"runtimeMode", "auto-accept-edits"}}, commandApproval, false},
        {"supervised, file change", json::object(), fileChangeApproval, false},
    };
    std::vector<std::unique_ptr<CodexTestTurn>> turns;
    for (const auto& c : cases)
        turns.push_back(startTurn(codexAfterTurnStart({codexServerRequest(7, c.method, {{"itemId", "call-1"}})}), c.options));
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        const auto& turn = *turns[index];
        if (!c.automatic) {
            const auto requests = approvalRequests(turn, 1);
            ASSERT_EQ(requests.size(), 1u) << c.name;
            EXPECT_EQ(requests[0]["kind"], c.method) << c.name;
            EXPECT_EQ(answer(requests[0]["approvalId"], true, "", ""), "applied") << c.name;
        }
        const auto response = turn.waitForReceived("response:7");
        ASSERT_TRUE(response) << c.name << ": " << json(turn.received()) << json(turn.sink->events());
        EXPECT_EQ(*response, json({{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"decision", "accept"}}}})) << c.name;
        if (c.automatic) {
            EXPECT_TRUE(approvalRequests(turn, 0).empty()) << c.name;
        }
    }
}

TEST_F(CodexFakeAppServerTest, ThePhonesAnswersReachTheAppServerUnderTheIdsItGave) {
    struct Case {
        json rpcId;
        json params;
        bool approved;
        std::string decision, reason;
        json result;
    };
    const std::vector<Case> cases = {
        {"req-1", {{"itemId", "call-1"}, {"command", "ls"}}, true, "", "", {{"decision", "accept"}}},
        {9, json::object(), false, "decline", "too risky", {{"decision", "decline"}, {"reason", "too risky"}}},
        {10, {{"itemId", 5}}, true, "acceptForSession", "", {{"decision", "acceptForSession"}}},
    };
    std::vector<json> lines;
    for (const auto& c : cases) lines.push_back(codexServerRequest(c.rpcId, commandApproval, c.params));
    const auto turn = startTurn(codexAfterTurnStart(lines));
    const auto requests = approvalRequests(*turn, cases.size());
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        const auto& request = requests[index];
        const std::string approvalId = request["approvalId"];
        EXPECT_EQ(approvalId.size(), 36u);
        const std::string toolCallId = c.params.contains("itemId") && c.params["itemId"].is_string() ? c.params["itemId"] : request["approvalId"];
        EXPECT_EQ(request, json({{"type", "__approval_request__"}, {"approvalId", approvalId}, {"threadId", "thread-new"},
                                 {"toolCallId", toolCallId}, {"kind", commandApproval}, {"payload", c.params}}))
            << c.rpcId;
        EXPECT_EQ(answer(approvalId, c.approved, c.decision, c.reason), "applied") << c.rpcId;
        const auto response = turn->waitForReceived("response:" + c.rpcId.dump());
        ASSERT_TRUE(response) << c.rpcId;
        EXPECT_EQ(*response, json({{"jsonrpc", "2.0"}, {"id", c.rpcId}, {"result", c.result}})) << c.rpcId;
        const auto resolved = turn->sink->waitForEvent("__approval_resolved__");
        ASSERT_TRUE(codexEventually([&] {
            for (const auto& event : turn->sink->events())
                if (event.value("type", "") == "__approval_resolved__" && event["approvalId"] == approvalId)
                    return event == json({{"type", "__approval_resolved__"}, {"approvalId", approvalId}, {"threadId", "thread-new"},
                                          {"toolCallId", toolCallId}, {"decision", c.result["decision"]},
                                          {"approved", c.result["decision"] != "decline"}});
            return false;
        })) << c.rpcId;
    }
    // A second answer is judged by the receipt and never written again.
    EXPECT_EQ(answer(requests[0]["approvalId"], true, "", ""), "already-applied");
    EXPECT_EQ(countReceived(*turn, "response:\"req-1\""), 1u);
    EXPECT_TRUE(logLines("codex approval dropped").empty());
}

TEST_F(CodexFakeAppServerTest, RequestsBeforeTheThreadOpenedGetAnInternalError) {
    const json script = {{"after",
                          {{"initialized",
                            {codexServerRequest(3, commandApproval, json::object()),
                             codexServerRequest("q", CodexDriver::userInputMethod, {{"questions", json::array()}})}}}}};
    const auto turn = startTurn(script);
    const json error = {{"code", -32603}, {"message", "No threadId in session"}};
    const auto approval = turn->waitForReceived("response:3");
    ASSERT_TRUE(approval);
    EXPECT_EQ(*approval, json({{"jsonrpc", "2.0"}, {"id", 3}, {"error", error}}));
    const auto question = turn->waitForReceived(R"(response:"q")");
    ASSERT_TRUE(question);
    EXPECT_EQ(*question, json({{"jsonrpc", "2.0"}, {"id", "q"}, {"error", error}}));
    ASSERT_TRUE(turn->sink->waitForEvent("__init__"));
    for (const auto& name : turn->sink->names()) EXPECT_EQ(name.find("__approval"), std::string::npos) << name;
}

TEST_F(CodexFakeAppServerTest, QuestionsGoToThePhoneAndItsAnswersAreConverted) {
    const json questions = {{{"id", "a"}, {"question", "Which?"}}, {{"id", "b"}}, {{"id", "c"}}};
    const auto turn = startTurn(codexAfterTurnStart({codexServerRequest(11, CodexDriver::userInputMethod, {{"itemId", "ask-1"}, {"questions", questions}}),
                                                     codexServerRequest(12, CodexDriver::userInputMethod, {{"questions", {1, 2}}})}));
    const auto request = turn->sink->waitForEvent("__user_input_request__");
    EXPECT_EQ(request, json({{"type", "__user_input_request__"}, {"requestId", "ask-1"}, {"threadId", "thread-new"},
                             {"toolCallId", "ask-1"}, {"questions", questions}}));
    std::vector<json> requests;
    ASSERT_TRUE(codexEventually([&] {
        requests.clear();
        for (const auto& event : turn->sink->events())
            if (event.value("type", "") == "__user_input_request__") requests.push_back(event);
        return requests.size() == 2;
    }));
    const std::string generated = requests[1]["requestId"];
    EXPECT_EQ(generated.size(), 36u);
    EXPECT_EQ(requests[1]["toolCallId"], generated);
    EXPECT_EQ(requests[1]["questions"], json::array());

    std::optional<agents::UserInputRouter::Handler> handler;
    ASSERT_TRUE(codexEventually([&] { return (handler = userInputs.take("ask-1")).has_value(); }));
    const json answers = {{"a", "yes"}, {"b", {"one", "two"}}, {"c", 5}, {"d", {"x", 1}}};
    (*handler)(answers);
    const auto response = turn->waitForReceived("response:11");
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["result"], json({{"answers",
                                            {{"a", {{"answers", {"yes"}}}},
                                             {"b", {{"answers", {"one", "two"}}}},
                                             {"c", {{"answers", json::array()}}},
                                             {"d", {{"answers", json::array()}}}}}}));
    const auto resolved = turn->sink->waitForEvent("__user_input_resolved__");
    EXPECT_EQ(resolved, json({{"type", "__user_input_resolved__"}, {"requestId", "ask-1"}, {"toolCallId", "ask-1"}, {"answers", answers}}));
    // Answered once: a repeated delivery writes nothing more.
    (*handler)(answers);
    EXPECT_EQ(countReceived(*turn, "response:11"), 1u);
}

TEST_F(CodexFakeAppServerTest, AnswersThatCannotBeWrittenAreNotReportedAsResolved) {
    json script = codexAfterTurnStart({codexServerRequest(11, CodexDriver::userInputMethod, {{"itemId", "ask-2"}}),
                                       codexServerRequest(12, commandApproval, {{"itemId", "call-2"}})});
    script["closeInputAfter"] = "turn/start";
    const auto turn = startTurn(script);
    const auto requests = approvalRequests(*turn, 1);
    ASSERT_EQ(requests.size(), 1u);
    std::optional<agents::UserInputRouter::Handler> handler;
    ASSERT_TRUE(codexEventually([&] { return (handler = userInputs.take("ask-2")).has_value(); }));
    (*handler)(json{{"a", "yes"}});
    EXPECT_EQ(logLines("codex user input write failed").size(), 1u);
    // The approval stays open: the router reports the failure and keeps the handler for another answer.
    EXPECT_EQ(answer(requests[0]["approvalId"], true, "", ""), "failed");
    EXPECT_EQ(logLines("codex approval write failed").size(), 1u);
    EXPECT_EQ(approvals.pendingIds(), std::vector<std::string>{requests[0]["approvalId"]});
    for (const auto& name : turn->sink->names()) EXPECT_EQ(name.find("_resolved__"), std::string::npos) << name;
    EXPECT_FALSE(turn->receivedMessage("response:11"));
}

TEST_F(CodexFakeAppServerTest, SteeringNeedsAStartedTurnAndSharesTheRequestIds) {
    const auto waiting = startTurn({{"answers", {{"turn/start", "none"}}}});
    const auto running = startTurn({{"textIds", true}});
    ASSERT_TRUE(waiting->waitForReceived("turn/start"));
    ASSERT_TRUE(waiting->sink->waitForEvent("__init__"));
    const auto steer = [&](const CodexTestTurn& turn, const std::string& text) {
        return asio::co_spawn(main, [&]() -> asio::awaitable<bool> { co_return engine->steer(turn.id, text); }, asio::use_future).get();
    };
    EXPECT_FALSE(steer(*waiting, "more"));
    // Answers whose ids are decimal texts complete the requests: the turn starts.
    ASSERT_TRUE(codexEventually([&] { return steer(*running, "also this"); }));
    EXPECT_FALSE(steer(*running, ""));
    EXPECT_TRUE(steer(*running, "and that"));
    const auto first = running->waitForReceived("turn/steer");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, json({{"jsonrpc", "2.0"}, {"id", 4}, {"method", "turn/steer"},
                           {"params", {{"threadId", "thread-new"}, {"input", {{{"type", "text"}, {"text", "also this"}}}},
                                       {"expectedTurnId", "turn-a"}}}}));
    ASSERT_TRUE(codexEventually([&] { return countReceived(*running, "turn/steer") == 2; }));
    EXPECT_EQ(running->received().back()["id"], 5);
    EXPECT_TRUE(running->sink->dones().empty());
}

TEST_F(CodexFakeAppServerTest, TheLaunchDecidesTheApiKeyAndHandsOverTheDeviceToken) {
    struct Case {
        std::string name;
        std::optional<std::string> apiKey;
        bool login;
        json openAiKey;
        std::string authMode;
    };
    const std::vector<Case> cases = {
        {"inherited", std::nullopt, false, "inherited-key", "none"},
        {"key of the turn", " sk-turn ", false, "sk-turn", "api-key"},
        {"own login", "sk-turn", true, nullptr, "login"},
    };
    for (const auto& c : cases) {
        if (c.login) home.writeFile(".codex/auth.json", R"({"tokens":{}})");
        json options = {{"runtimeMode", "full-access"}};
        if (c.apiKey) options["apiKey"] = *c.apiKey;
        const auto turn = startTurn(codexAfterTurnStart({codexNotification("turn/completed", json::object())}), options);
        const auto done = turn->sink->waitForDone(10s);
        ASSERT_TRUE(done) << c.name;
        EXPECT_EQ(done->exitCode, 0) << c.name << ": " << done->error;
        const auto environment = turn->environment();
        EXPECT_EQ(environment["OPENAI_API_KEY"], c.openAiKey) << c.name;
        EXPECT_EQ(environment["TAMZIL_MCP_TOKEN"], "device-token-1") << c.name;
        const std::string prefix = "[AgentStart codex " + turn->id.substr(0, 12) + "] ";
        EXPECT_EQ(logLines(prefix + "auth resolved"), std::vector<std::string>{prefix + "auth resolved authMode=" + c.authMode}) << c.name;
        EXPECT_EQ(logLines(prefix + "request resolved"),
                  std::vector<std::string>{prefix + "request resolved cwd=" + turn->workspace.path().string() +
                                           " runtimeMode=full-access resumed=false"})
            << c.name;
    }
}

// Arrays inside one another, levels deep, the innermost holding a number.
json codexNestedFull(int levels) {
    json value = json::array({1});
    for (int level = 1; level < levels; ++level) value = json::array({std::move(value)});
    return value;
}

// A turn end as deep as a line is read ends the turn as it says; one level deeper ends it with an error.
TEST_F(CodexFakeAppServerTest, ATurnEndIsReadToTheNestingBoundAndOneDeeperEndsTheTurnWithAnError) {
    struct Row {
        int levels;
        std::int32_t exitCode;
        std::string error;
    };
    const std::vector<Row> rows = {{63, 1, "boom"}, {64, 1, "boom"},
                                   {65, 1, std::string(CodexDriver::tooDeepTurnEndError) + ": turn/completed"}};
    std::vector<std::unique_ptr<CodexTestTurn>> turns;
    for (const auto& row : rows) {
        // The line, its params and the detail's arrays: levels in all.
        const json last = codexNotification("turn/completed", {{"turn", {{"status", "failed"}, {"error", {{"message", "boom"}}}}},
                                                               {"detail", codexNestedFull(row.levels - 2)}});
        turns.push_back(startTurn(codexAfterTurnStart({last})));
    }
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto done = turns[index]->sink->waitForDone(10s);
        ASSERT_TRUE(done) << rows[index].levels;
        EXPECT_EQ(done->exitCode, rows[index].exitCode) << rows[index].levels;
        EXPECT_EQ(done->error, rows[index].error) << rows[index].levels;
    }
}

}  // namespace
}  // namespace tamzil::drivers::testing
