// The Cursor driver's answers to the agent's own requests: permissions, file reads and writes, questions, and its session updates.
#include "tests/Tamzil_Host/AgentDrivers/Cursor/CursorDriverTestSupport.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"

#include <cstdio>
#include <sys/stat.h>
#include <fstream>
#include <regex>
#include <thread>
#include <memory>

namespace tamzil::drivers::testing {
namespace {

using namespace std::chrono_literals;

json cursorPermissionRequest(const json& id, const std::optional<std::string>& kind, const std::vector<std::string>& optionKinds,
                             bool withToolCall = true) {
    json options = json::array();
    for (const auto& optionKind : optionKinds) options.push_back({{"optionId", "opt-" + optionKind}, {"name", optionKind}, {"kind", optionKind}});
    json params{{"sessionId", "sess-new"}, {"options", options}};
    if (withToolCall) {
        params["toolCall"] = {{"toolCallId", "call-1"}, {"title", "Edit a.txt"}, {"rawInput", {{"path", "a.txt"}}}};
        if (kind) params["toolCall"]["kind"] = *kind;
    }
    return cursorAgentRequest(id, "session/request_permission", params);
}

// The agent's prompt: each request is sent and its answer awaited, then the prompt is answered.
json cursorPromptSending(const std::vector<json>& requests) {
    json steps = json::array();
    for (const auto& request : requests) {
        steps.push_back({{"send", request}});
        if (request.contains("id")) steps.push_back({{"await", request["id"]}});
    }
    return {{"methods", {{"session/prompt", {{"steps", steps}}}}}};
}

std::string cursorSelected(const std::string& optionKind) { return "selected opt-" + optionKind; }

// "selected <optionId>" or "cancelled".
std::string cursorOutcomeOf(const json& answer) {
    const auto& outcome = answer["result"]["outcome"];
    if (outcome["outcome"] == "selected") return "selected " + outcome["optionId"].get<std::string>();
    return outcome["outcome"].get<std::string>();
}

TEST_F(CursorDriverTest, PermissionsAreApprovedAutomaticallyOrAskedAndAnsweredWithTheFittingOption) {
    struct Case {
        std::string name;
        std::optional<std::string> runtimeMode;
        std::optional<std::string> kind;
        std::vector<std::string> offered;
        std::optional<std::string> decision;  // none: approved at once, the phone never asked
        bool approved = true;  // what the phone says
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"full access", "full-access", "read", {"allow_once", "allow_always", "reject_once"}, std::nullopt, true, cursorSelected("allow_always")},
        {"edits accepted", "auto-accept-edits", "Edit", {"allow_once", "reject_once"}, std::nullopt, true, cursorSelected("allow_once")},
        {"edits accepted, a read asked", "auto-accept-edits", "read", {"allow_once", "reject_once"}, "accept", true,
         cursorSelected("allow_once")},
        {"full access without allow options", "full-access", "execute", {"reject_once", "reject_always"}, "decline", false,
         cursorSelected("reject_once")},
        {"for the session, only once offered", std::nullopt, "execute", {"allow_once"}, "acceptForSession", true, cursorSelected("allow_once")},
        {"other text, approved", std::nullopt, "execute", {"allow_always", "reject_always"}, "", true, cursorSelected("allow_always")},
        {"other text, refused", std::nullopt, "execute", {"allow_always", "reject_always"}, "maybe", false, cursorSelected("reject_always")},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json id = index % 2 == 0 ? json(40 + index) : json("perm-" + std::to_string(index));
        script(cursorPromptSending({cursorPermissionRequest(id, c.kind, c.offered)}));
        sink = std::make_shared<agents::turn_tests::RecordingSink>();
        CursorTurn turn;
        turn.turnId = "permission-" + std::to_string(++index);
        if (c.runtimeMode) turn.options = {{index % 2 == 0 ? "permissionMode" : "runtimeMode", *c.runtimeMode}};
        begin(turn);
        if (c.decision) {
            const auto request = waitForEvent([](const json& event) { return event["type"] == "__approval_request__"; });
            ASSERT_TRUE(request);
            const std::string approvalId = (*request)["approvalId"];
            EXPECT_EQ(*request, (json{{"type", "__approval_request__"},
                                      {"approvalId", approvalId},
                                      {"toolCallId", "call-1"},
                                      {"sessionId", "sess-new"},
                                      {"toolName", *c.kind},
                                      {"title", "Edit a.txt"},
                                      {"rawInput", {{"path", "a.txt"}}}}));
            EXPECT_EQ(resolveApproval(approvalId, c.approved, *c.decision).status, agents::ApprovalDeliveryStatus::applied);
            const std::string effective = c.decision->empty() ? "accept" : *c.decision;
            EXPECT_TRUE(waitForEvent([&](const json& event) {
                return event == json{{"type", "__approval_resolved__"}, {"approvalId", approvalId}, {"toolCallId", "call-1"},
                                     {"sessionId", "sess-new"},        {"decision", effective},      {"approved", effective != "decline"}};
            }));
        }
        ASSERT_TRUE(waitForDone());
        EXPECT_EQ(cursorOutcomeOf(answerTo(id)), c.outcome);
        EXPECT_EQ(answerTo(id)["id"], id);
        if (c.decision) continue;
        for (const auto& event : events()) EXPECT_NE(event["type"], "__approval_request__");
    }
}

TEST_F(CursorDriverTest, ADecisionWithoutAFittingOptionCancelsTheRequestAndIsNotResolved) {
    auto plan = cursorPromptSending({cursorPermissionRequest(7, std::nullopt, {"allow_once", "allow_always"}, false)});
    // The turn stays open until the test has given both answers.
    plan["methods"]["session/prompt"]["steps"].push_back({{"awaitFile", "answered"}});
    script(plan);
    begin({});
    const auto request = waitForEvent([](const json& event) { return event["type"] == "__approval_request__"; });
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["toolName"], "permission");
    EXPECT_EQ((*request)["title"], "Permission required");
    EXPECT_EQ((*request)["toolCallId"], "");
    EXPECT_FALSE(request->contains("rawInput"));
    EXPECT_NE(waitForLog("cursor permission request has no toolCallId"), "");

    const std::string approvalId = (*request)["approvalId"];
    EXPECT_EQ(resolveApproval(approvalId, false, "decline").status, agents::ApprovalDeliveryStatus::failed);
    const std::string refused = waitForLog("cursor approval has no matching permission option");
    EXPECT_NE(refused.find(R"("offered":["allow_always","allow_once"])"), std::string::npos) << refused;
    EXPECT_NE(refused.find(R"("decision":"decline")"), std::string::npos) << refused;
    EXPECT_EQ(cursorOutcomeOf(answerTo(7)), "cancelled");

    // The router kept the handler (not delivered); a second answer finds no stored request id.
    EXPECT_EQ(resolveApproval(approvalId, true, "accept").status, agents::ApprovalDeliveryStatus::failed);
    EXPECT_NE(waitForLog("cursor approval dropped — no stored JSON-RPC id"), "");
    home.writeFile("answered", "");
    ASSERT_TRUE(waitForDone());
    EXPECT_EQ(received().size(), 4u) << "nothing more was written";
    for (const auto& event : events()) EXPECT_NE(event["type"], "__approval_resolved__");
}

TEST_F(CursorDriverTest, FileCallbacksReadLineWindowsAndWriteInsideTheWorkingDirectory) {
    const auto file = workspace.path() / "four.txt";
    std::ofstream(file) << "a\nb\nc\nd";
    struct Read {
        json params;
        json answer;  // the result or the error
    };
    const std::vector<Read> reads = {
        {{{"path", "four.txt"}, {"line", 2}, {"limit", 2}}, {{"result", {{"content", "b\nc"}}}}},
        {{{"path", "four.txt"}, {"line", 5}}, {{"result", {{"content", ""}}}}},
        {{{"path", "four.txt"}, {"line", 3}, {"limit", 0}}, {{"result", {{"content", "c\nd"}}}}},
        {{{"path", "four.txt"}, {"line", -4}, {"limit", 1}}, {{"result", {{"content", "a"}}}}},
        {{{"path", "four.txt"}, {"line", std::uint64_t{1} << 63}, {"limit", 1}}, {{"result", {{"content", "a"}}}}},
        {{{"path", "four.txt"}, {"line", INT64_MIN}, {"limit", INT64_MIN}}, {{"result", {{"content", "a\nb\nc\nd"}}}}},
        {{{"path", file.string()}}, {{"result", {{"content", "a\nb\nc\nd"}}}}},
        {{{"path", "../outside.txt"}}, {{"error", {{"code", -32000}, {"message", "path escapes workspace root"}}}}},
        {{{"path", "/etc/passwd"}}, {{"error", {{"code", -32000}, {"message", "path escapes workspace root"}}}}},
        {{{"path", " \t "}}, {{"error", {{"code", -32000}, {"message", "path required"}}}}},
        {json::object(), {{"error", {{"code", -32000}, {"message", "path required"}}}}},
    };
    std::vector<json> requests;
    for (std::size_t index = 0; index < reads.size(); ++index)
        requests.push_back(cursorAgentRequest(index % 2 ? json(std::to_string(index)) : json(index), "fs/read_text_file", reads[index].params));
    requests.push_back(cursorAgentRequest("w-1", "fs/write_text_file", {{"path", "deep/er/new.txt"}, {"content", "written\n"}}));
    requests.push_back(cursorAgentRequest("w-2", "fs/write_text_file", {{"path", "../escape.txt"}, {"content", "x"}}));
    script(cursorPromptSending(requests));
    EXPECT_EQ(runTurn({}).exitCode, 0);

    for (std::size_t index = 0; index < reads.size(); ++index) {
        SCOPED_TRACE(reads[index].params.dump());
        json expected{{"jsonrpc", "2.0"}, {"id", requests[index]["id"]}};
        expected.update(reads[index].answer);
        EXPECT_EQ(answerTo(requests[index]["id"]), expected);
    }
    EXPECT_EQ(answerTo("w-1"), (json{{"jsonrpc", "2.0"}, {"id", "w-1"}, {"result", json::object()}}));
    std::ifstream written(workspace.path() / "deep/er/new.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written\n");
    EXPECT_EQ(answerTo("w-2")["error"]["message"], "path escapes workspace root");
    EXPECT_FALSE(std::filesystem::exists(workspace.path().parent_path() / "escape.txt"));

    // The written text is the file's current version in the mirror at once.
    const std::string query = "sqlite3 '" + (support.path() / "files.db").string() +
                              "' \"SELECT root_dir || '|' || path || '|' || content FROM files\"";
    std::unique_ptr<FILE, int (*)(FILE*)> rows(::popen(query.c_str(), "r"), ::pclose);
    ASSERT_TRUE(rows);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, rows.get())) output += buffer;
    EXPECT_EQ(output, workspace.path().string() + "|deep/er/new.txt|written\n\n");
}

// The agent's lines handled on a loop marked as the host's are: the write and the file's mirror
// row run on the disk-work runner, so the check finds no disk call on it.
TEST_F(CursorDriverTest, AWriteAndItsMirrorRowRunOffTheThreadThatHandlesTheLines) {
    tamzil::testing::IoThread markedLines;
    auto parts = dependencies();
    parts.diskWork = markedLines.executor();
    driver = CursorDriver::make(std::move(parts));
    script(cursorPromptSending({cursorAgentRequest("w-1", "fs/write_text_file", {{"path", "new.txt"}, {"content", "written"}})}));
    EXPECT_EQ(runTurn({}).exitCode, 0);
    EXPECT_EQ(answerTo("w-1"), (json{{"jsonrpc", "2.0"}, {"id", "w-1"}, {"result", json::object()}}));
    ASSERT_TRUE(mirror->record(workspace.path().string(), "new.txt"));
    driver.reset();
    markedLines.settle();
}

// The mirror's database on a disk that stops answering: the write stands and is answered as a
// write whose row failed is, once the row's step has passed its bound, and the failure is logged
// with the database it waits on.
TEST_F(CursorDriverTest, AMirrorRowThatHangsIsLoggedAtItsBoundAndTheWriteAnswered) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror hungDisk;
    const auto database = hungDisk.root() / "files.db";
    mirror = std::make_shared<files::FileMirror>(database);
    driver = CursorDriver::make(dependencies());
    script(cursorPromptSending({cursorAgentRequest("w-1", "fs/write_text_file", {{"path", "new.txt"}, {"content", "written"}})}));
    platform::TimerClock::Hold hold;
    hungDisk.hang("*", "/");
    begin({});
    const bool hung = hungDisk.waitUntilBlocked(1);
    std::size_t bounds = 0;
    for (const auto& wait : hold.waits()) bounds += wait.name == host::DiskWorkRunner::boundWaitName;
    const bool bounded = hung && hold.awaitAndExpire(host::DiskWorkRunner::boundWaitName, bounds);
    const bool done = bounded && waitForDone().has_value();
    hungDisk.release();
    ASSERT_TRUE(hung);
    ASSERT_TRUE(done);
    EXPECT_EQ(answerTo("w-1"), (json{{"jsonrpc", "2.0"}, {"id", "w-1"}, {"result", json::object()}}));
    std::ifstream written(workspace.path() / "new.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written");
    const std::string logged = waitForLog("cursor file mirror write failed");
    // The log's JSON writes each "/" as "\/".
    const std::string named = std::regex_replace(database.string(), std::regex("/"), "\\/");
    EXPECT_NE(logged.find("disk did not answer within 10 s: " + named), std::string::npos) << logged;
}

TEST(CursorSliceLinesTest, LinesAndLimitsOutsideTheirRangeCountAsNone) {
    struct Case {
        std::optional<std::int64_t> line;
        std::optional<std::int64_t> limit;
        std::string window;
    };
    const std::vector<Case> cases = {
        {INT64_MIN, 2, "a\nb"},
        {INT64_MIN, INT64_MIN, "a\nb\nc\nd"},
        {3, INT64_MIN, "c\nd"},
        {2, INT64_MAX, "b\nc\nd"},
        {INT64_MAX, INT64_MAX, ""},
        {0, 1, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.line.value_or(0)) + " " + std::to_string(c.limit.value_or(0)));
        EXPECT_EQ(CursorDriver::sliceLines("a\nb\nc\nd", c.line, c.limit), c.window);
    }
}

TEST_F(CursorDriverTest, FileCallbacksNeverFollowALinkAndWritesKeepTheFilesMode) {
    namespace fs = std::filesystem;
    tamzil::testing::TemporaryDirectory outside;
    std::ofstream(outside.path() / "secret.txt") << "secret";
    const auto root = workspace.path();
    std::ofstream(root / "four.txt") << "a\nb\nc\nd";
    fs::create_symlink(outside.path() / "secret.txt", root / "link-out");
    fs::create_symlink("/proc/self/environ", root / "environ");
    fs::create_symlink(outside.path(), root / "linked-dir");
    fs::create_symlink("four.txt", root / "inner-link");
    fs::create_directory(root / "sub");
    fs::create_symlink(outside.path(), root / "sub/deeper");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    std::ofstream(root / "private.txt") << "p";
    fs::permissions(root / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(root / "run.sh") << "#!/bin/sh\n";
    fs::permissions(root / "run.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    std::ofstream(root / "probe.txt") << "";  // the mode a new file gets here
    const auto modeOf = [](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };

    const std::string escapes = "path escapes workspace root";
    struct Call {
        std::string method;
        json params;
        std::string error;  // "" for success
    };
    const std::vector<Call> calls = {
        {"fs/read_text_file", {{"path", "link-out"}}, escapes},
        {"fs/read_text_file", {{"path", "environ"}}, escapes},
        {"fs/read_text_file", {{"path", "linked-dir/secret.txt"}}, escapes},
        {"fs/read_text_file", {{"path", (root / "sub/deeper/secret.txt").string()}}, escapes},
        {"fs/read_text_file", {{"path", "inner-link"}}, escapes},
        {"fs/read_text_file", {{"path", "fifo"}}, "not a regular file: " + (root / "fifo").string()},
        {"fs/write_text_file", {{"path", "linked-dir/planted.txt"}, {"content", "x"}}, escapes},
        {"fs/write_text_file", {{"path", "sub/deeper/new/planted.txt"}, {"content", "x"}}, escapes},
        {"fs/write_text_file", {{"path", "link-out"}, {"content", "overwritten"}}, escapes},
        {"fs/write_text_file", {{"path", "private.txt"}, {"content", "still private"}}, ""},
        {"fs/write_text_file", {{"path", "run.sh"}, {"content", "#!/bin/sh\nexit 0\n"}}, ""},
        {"fs/write_text_file", {{"path", "made/fresh.txt"}, {"content", "new"}}, ""},
    };
    std::vector<json> requests;
    for (std::size_t index = 0; index < calls.size(); ++index)
        requests.push_back(cursorAgentRequest(static_cast<int>(index) + 100, calls[index].method, calls[index].params));
    script(cursorPromptSending(requests));
    EXPECT_EQ(runTurn({}).exitCode, 0);

    for (std::size_t index = 0; index < calls.size(); ++index) {
        SCOPED_TRACE(calls[index].method + " " + calls[index].params.dump());
        const json answer = answerTo(static_cast<int>(index) + 100);
        if (calls[index].error.empty())
            EXPECT_EQ(answer, (json{{"jsonrpc", "2.0"}, {"id", static_cast<int>(index) + 100}, {"result", json::object()}}));
        else
            EXPECT_EQ(answer.value("error", json::object()).value("message", ""), calls[index].error) << answer.dump();
    }
    EXPECT_FALSE(fs::exists(outside.path() / "planted.txt"));
    EXPECT_FALSE(fs::exists(outside.path() / "new"));
    std::ifstream secret(outside.path() / "secret.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret");
    EXPECT_TRUE(fs::is_symlink(root / "link-out"));
    EXPECT_EQ(modeOf(root / "private.txt"), 0600);
    EXPECT_EQ(modeOf(root / "run.sh"), 0755);
    EXPECT_EQ(modeOf(root / "made/fresh.txt"), modeOf(root / "probe.txt"));
    std::ifstream kept(root / "private.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "still private");
}

TEST_F(CursorDriverTest, QuestionsGoToThePhoneAndItsAnswersBackToTheAgent) {
    const json questions = json::array({{{"id", "q1"}, {"prompt", "Which?"}, {"options", json::array({"a", "b"})}}});
    script(cursorPromptSending({cursorAgentRequest(9, "cursor/ask_question", {{"questions", questions}})}));
    begin({});
    const auto request = waitForEvent([](const json& event) { return event["type"] == "__user_input_request__"; });
    ASSERT_TRUE(request);
    const std::string requestId = (*request)["requestId"];
    EXPECT_EQ(*request, (json{{"type", "__user_input_request__"}, {"requestId", requestId}, {"toolCallId", requestId},
                              {"sessionId", "sess-new"},               {"questions", questions}}));
    const json answers{{"q1", "b"}};
    ASSERT_TRUE(tamzil::testing::eventually([&] { return !userInputs.pendingIds().empty(); })) << "the question never reached the router";
    answerQuestion(requestId, answers);
    ASSERT_TRUE(waitForDone());
    EXPECT_EQ(answerTo(9), (json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", {{"answers", answers}}}}));
    EXPECT_TRUE(waitForEvent([&](const json& event) {
        return event == json{{"type", "__user_input_resolved__"}, {"requestId", requestId}, {"toolCallId", requestId},
                             {"sessionId", "sess-new"},                {"answers", answers}};
    }));
    // Answers after the turn ended change nothing.
    answerQuestion(requestId, answers);
    EXPECT_EQ(received().size(), 4u);
}

TEST_F(CursorDriverTest, AnswersTheAgentCannotReadAreNotReportedAsResolved) {
    const json steps = json::array({{{"send", cursorPermissionRequest(7, "execute", {"allow_once"})}},
                                    {{"send", cursorAgentRequest(9, "cursor/ask_question", {{"questions", json::array()}})}},
                                    {{"closeInput", true}},
                                    {{"awaitFile", "answered"}}});
    script({{"methods", {{"session/prompt", {{"steps", steps}}}}}});
    begin({});
    const auto approval = waitForEvent([](const json& event) { return event["type"] == "__approval_request__"; });
    const auto question = waitForEvent([](const json& event) { return event["type"] == "__user_input_request__"; });
    ASSERT_TRUE(approval && question);
    EXPECT_EQ(resolveApproval((*approval)["approvalId"], true, "accept").status, agents::ApprovalDeliveryStatus::failed);
    EXPECT_NE(waitForLog("cursor approval write failed"), "");
    ASSERT_TRUE(tamzil::testing::eventually([&] { return !userInputs.pendingIds().empty(); })) << "the question never reached the router";
    answerQuestion((*question)["requestId"], json{{"q", "a"}});
    EXPECT_NE(waitForLog("cursor user-input write failed"), "");
    // Only now does the agent end its turn.
    home.writeFile("answered", "");
    ASSERT_TRUE(waitForDone());
    for (const auto& event : events()) {
        EXPECT_NE(event["type"], "__approval_resolved__");
        EXPECT_NE(event["type"], "__user_input_resolved__");
    }
}

TEST_F(CursorDriverTest, SessionUpdatesBecomeEventsOfTheirKind) {
    script(cursorPromptSending({
        cursorUpdate({{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "hm"}}}}),
        cursorUpdate({{"sessionUpdate", "plan"}, {"entries", json::array()}, {"extra", {{"n", 1}}}}),
        cursorUpdate({{"sessionUpdate", 4}, {"content", "number kind"}}),
        {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "sess-new"}}}},
        {{"jsonrpc", "2.0"}, {"method", "session/other"}, {"params", {{"update", {{"sessionUpdate", "plan"}}}}}},
        cursorUpdate({{"sessionUpdate", "tool_call"}, {"toolCallId", ""}, {"kind", "read"}}),
    }));
    EXPECT_EQ(runTurn({}).exitCode, 0);
    EXPECT_EQ(events(), (std::vector<json>{{{"type", "__init__"}, {"sessionId", "sess-new"}},
                                           {{"type", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "hm"}}}},
                                           {{"type", "plan"}, {"entries", json::array()}, {"extra", {{"n", 1}}}},
                                           {{"type", "tool_call"}, {"toolCallId", ""}, {"kind", "read"}},
                                           {{"type", "__result__"}, {"stopReason", "end_turn"}}}));
}

}  // namespace
}  // namespace tamzil::drivers::testing
