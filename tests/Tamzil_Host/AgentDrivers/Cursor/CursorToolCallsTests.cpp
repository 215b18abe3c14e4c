// The Cursor driver's tool-call tracking: starts held until a path is known, completions swallowed, enriched or finished.
#include "tests/Tamzil_Host/AgentDrivers/Cursor/CursorDriverTestSupport.hpp"
#include "tests/support/Eventually.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Files/SqliteDatabase.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tamzil::drivers::testing {
namespace {

json cursorToolCall(const std::string& id, json fields) {
    fields["sessionUpdate"] = "tool_call";
    fields["toolCallId"] = id;
    return cursorUpdate(std::move(fields));
}

json cursorToolUpdate(const std::string& id, json fields) {
    fields["sessionUpdate"] = "tool_call_update";
    fields["toolCallId"] = id;
    return cursorUpdate(std::move(fields));
}

// The events between __init__ and __result__, with what the driver adds.
std::vector<json> cursorTurnEvents(std::vector<json> all) {
    std::vector<json> middle;
    for (auto& event : all)
        if (event["type"] != "__init__" && event["type"] != "__result__") middle.push_back(std::move(event));
    return middle;
}

json cursorMarker(const std::string& text) {
    return cursorUpdate({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}

// One store.db of the agent's session, made with the sqlite3 program: one blob per message.
void cursorWriteStore(const std::filesystem::path& home, const std::string& sessionId, const std::vector<json>& messages) {
    const auto folder = home / ".cursor/acp-sessions" / sessionId;
    std::filesystem::create_directories(folder);
    std::string sql = "CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB);";
    int row = 0;
    for (const auto& message : messages) {
        std::string text = message.dump();
        std::string quoted;
        for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        sql += "INSERT INTO blobs VALUES ('b" + std::to_string(++row) + "', CAST('" + quoted + "' AS BLOB));";
    }
    std::ofstream(folder / "make.sql") << sql;
    const std::string command = "sqlite3 '" + (folder / "store.db").string() + "' < '" + (folder / "make.sql").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

json cursorStoredCall(const std::string& id, const std::string& toolName, json args) {
    return {{"role", "assistant"},
            {"content", json::array({{{"type", "tool-call"}, {"toolCallId", id}, {"toolName", toolName}, {"args", std::move(args)}}})}};
}

json cursorStoredResult(const std::string& id, const std::string& result) {
    return {{"role", "tool"}, {"content", json::array({{{"type", "tool-result"}, {"toolCallId", id}, {"result", result}}})}};
}

TEST_F(CursorDriverTest, ToolCallStartsWaitForTheirPath) {
    using platform::TimerClock;
    struct Case {
        std::string name;
        json steps;
        std::vector<json> expected;
        // What the test does on the clock it holds while the turn runs; then it writes ~/go, which an agent may wait for.
        std::function<void(TimerClock::Hold&)> drive;
    };
    // Once the write's answer is out (its path is noted before), the clock moves on by the step.
    const auto afterTheWrite = [this](TimerClock::duration step) {
        return [this, step](TimerClock::Hold& hold) {
            ASSERT_FALSE(answerTo(2).is_null()) << "the write was never answered";
            hold.advance(step);
        };
    };
    const json writeThenEdit = json::array({{{"send", cursorAgentRequest(2, "fs/write_text_file", {{"path", "b.txt"}, {"content", "b"}})}},
                                            {{"await", 2}},
                                            {{"awaitFile", "go"}},
                                            {{"send", cursorToolCall("e1", {{"kind", "edit"}})}},
                                            {{"send", cursorToolUpdate("e1", {{"status", "in_progress"}})}}});
    const json readStart{{"type", "tool_call"}, {"toolCallId", "r1"}, {"kind", "read"}, {"title", "Read"}};
    const std::vector<Case> cases = {
        {"a named location is emitted at once",
         json::array({{{"send", cursorToolCall("r1", {{"kind", "read"}, {"locations", json::array({{{"path", "x.ts"}}})}})}}}),
         {{{"type", "tool_call"}, {"toolCallId", "r1"}, {"kind", "read"}, {"locations", json::array({{{"path", "x.ts"}}})}}}},
        {"a read waits for the file callback",
         json::array({{{"send", cursorToolCall("r1", {{"kind", "read"}, {"title", "Read"}})}},
                      {{"send", cursorAgentRequest(1, "fs/read_text_file", {{"path", "src/a.ts"}})}},
                      {{"await", 1}}}),
         {{{"type", "tool_call"}, {"toolCallId", "r1"}, {"kind", "read"}, {"title", "Read"}, {"locations", json::array({{{"path", "src/a.ts"}}})}}}},
        {"a search is released by its timer",
         json::array({{{"raw", cursorToolCall("s1", {{"kind", "search"}, {"rawInput", {{"query", "x"}}}}).dump() + "\n" +
                                   cursorMarker("early").dump() + "\n"}},
                      {{"awaitFile", "go"}},
                      {{"send", cursorMarker("late")}}}),
         {{{"type", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "early"}}}},
          {{"type", "tool_call"}, {"toolCallId", "s1"}, {"kind", "search"}, {"rawInput", {{"query", "x"}}}},
          {{"type", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "late"}}}}},
         [this](TimerClock::Hold& hold) {
             ASSERT_TRUE(hold.awaitAndExpire("cursor tool-call hold", 1));
             const auto waits = hold.waits();
             const auto held = std::find_if(waits.begin(), waits.end(), [](const auto& wait) { return wait.name == "cursor tool-call hold"; });
             ASSERT_NE(held, waits.end());
             EXPECT_EQ(held->length, CursorDriver::holdDelay);
             ASSERT_TRUE(waitForEvent([](const json& event) { return event["type"] == "tool_call"; })) << "the expired hold released nothing";
         }},
        {"a recent write names the edit", writeThenEdit,
         {{{"type", "tool_call"}, {"toolCallId", "e1"}, {"kind", "edit"}, {"locations", json::array({{{"path", "b.txt"}}})}},
          {{"type", "tool_call_update"}, {"toolCallId", "e1"}, {"status", "in_progress"}}},
         afterTheWrite(CursorDriver::recentPathLifetime)},
        {"an old write does not, and the start stays held", writeThenEdit,
         {{{"type", "tool_call_update"}, {"toolCallId", "e1"}, {"status", "in_progress"}}},
         afterTheWrite(CursorDriver::recentPathLifetime + std::chrono::nanoseconds(1))},
        {"a completion without output swallows a held edit",
         json::array({{{"send", cursorToolCall("e1", {{"kind", "edit"}})}},
                      {{"send", cursorToolUpdate("e1", {{"status", "completed"}, {"content", json::array()}})}}}),
         {}},
        {"a shown start always gets its end",
         json::array({{{"send", cursorToolCall("e1", {{"kind", "edit"}, {"locations", json::array({{{"path", "c.txt"}}})}})}},
                      {{"send", cursorToolUpdate("e1", {{"status", "completed"}})}}}),
         {{{"type", "tool_call"}, {"toolCallId", "e1"}, {"kind", "edit"}, {"locations", json::array({{{"path", "c.txt"}}})}},
          {{"type", "tool_call_update"}, {"toolCallId", "e1"}, {"status", "completed"}}}},
        {"a start shown again without its path is not held, and its end goes",
         json::array({{{"send", cursorToolCall("r1", {{"kind", "read"}, {"locations", json::array({{{"path", "x.ts"}}})}})}},
                      {{"send", cursorToolCall("r1", {{"kind", "read"}, {"title", "Read"}})}},
                      {{"send", cursorToolUpdate("r1", {{"status", "completed"}})}}}),
         {{{"type", "tool_call"}, {"toolCallId", "r1"}, {"kind", "read"}, {"locations", json::array({{{"path", "x.ts"}}})}},
          {{"type", "tool_call"}, {"toolCallId", "r1"}, {"kind", "read"}, {"title", "Read"}, {"locations", json::array({{{"path", "x.ts"}}})}},
          {{"type", "tool_call_update"}, {"toolCallId", "r1"}, {"status", "completed"}, {"rawOutput", {{"path", "x.ts"}}}}}},
        {"a failure releases its held start first",
         json::array({{{"send", cursorToolCall("d1", {{"kind", "delete"}})}},
                      {{"send", cursorToolUpdate("d1", {{"status", "failed"}, {"content", json::array({{{"type", "diff"}, {"path", "c.txt"}}})}})}}}),
         {{{"type", "tool_call"}, {"toolCallId", "d1"}, {"kind", "delete"}, {"locations", json::array({{{"path", "c.txt"}}})}},
          {{"type", "tool_call_update"}, {"toolCallId", "d1"}, {"status", "failed"}, {"content", json::array({{{"type", "diff"}, {"path", "c.txt"}}})}}}},
        {"a read's output gets its path",
         json::array({{{"send", cursorToolCall("r1", {{"kind", "read"}, {"locations", json::array({{{"path", "x.ts"}}})}})}},
                      {{"send", cursorToolUpdate("r1", {{"status", "completed"}, {"rawOutput", {{"content", "text"}}}})}}}),
         {{{"type", "tool_call"}, {"toolCallId", "r1"}, {"kind", "read"}, {"locations", json::array({{{"path", "x.ts"}}})}},
          {{"type", "tool_call_update"}, {"toolCallId", "r1"}, {"status", "completed"}, {"rawOutput", {{"content", "text"}, {"path", "x.ts"}}}}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script({{"methods", {{"session/prompt", {{"steps", c.steps}}}}}});
        std::filesystem::remove(home.path() / "go");
        sink = std::make_shared<agents::turn_tests::RecordingSink>();
        CursorTurn turn;
        turn.turnId = "tools-" + std::to_string(++index);
        // Time stands still for the driver's timers and its clock, except as the case steps it.
        TimerClock::Hold hold;
        begin(turn);
        if (c.drive) c.drive(hold);
        home.writeFile("go", "");
        const auto done = waitForDone();
        ASSERT_TRUE(done) << "no done report";
        EXPECT_EQ(done->exitCode, 0);
        EXPECT_EQ(cursorTurnEvents(events()), c.expected);
    }
}

// Starts the agent never ends are kept only up to the bound: past it a start goes as the agent
// sent it, held kinds too, and every start the phone saw still gets the end the agent sends.
TEST_F(CursorDriverTest, ToolCallsPastTheOpenBoundGoAsTheAgentSentThem) {
    constexpr std::size_t shown = CursorDriver::openToolCallLimit + 8;
    const auto shownId = [](std::size_t index) { return "s-" + std::to_string(index); };
    json steps = json::array();
    for (std::size_t index = 1; index <= shown; ++index)
        steps.push_back({{"send", cursorToolCall(shownId(index), {{"kind", "search"}, {"locations", json::array({{{"path", "src"}}})}})}});
    // An edit without a path would wait for one.
    steps.push_back({{"send", cursorToolCall("e-1", {{"kind", "edit"}})}});
    steps.push_back({{"awaitFile", "go"}});
    const json output{{"text", "found"}};
    for (const auto& id : {shownId(1), shownId(shown), std::string("e-1")})
        steps.push_back({{"send", cursorToolUpdate(id, {{"status", "completed"}, {"rawOutput", output}})}});
    script({{"methods", {{"session/prompt", {{"steps", steps}}}}}});
    begin({});

    ASSERT_TRUE(sink->waitForEvents(1 + shown + 1, std::chrono::seconds(30))) << "not every start was shown";
    EXPECT_EQ(driver->openToolCalls("turn-1"), CursorDriver::openToolCallLimit);
    home.writeFile("go", "");
    const auto done = waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0) << done->error;

    const auto all = cursorTurnEvents(events());
    ASSERT_EQ(all.size(), shown + 1 + 3);
    EXPECT_EQ(all[shown], (json{{"type", "tool_call"}, {"toolCallId", "e-1"}, {"kind", "edit"}}));
    std::vector<std::string> ends;
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(shown + 1); it != all.end(); ++it) {
        EXPECT_EQ(it->value("rawOutput", json()), output) << *it;
        ends.push_back(it->value("type", "") + " " + it->value("toolCallId", ""));
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"tool_call_update " + shownId(1), "tool_call_update " + shownId(shown),
                                              "tool_call_update e-1"}));
}

// A start shown past the bound is not remembered. Started again once there is room, the same
// call is held like any other; its end, even one without output, still goes, since the phone
// has seen it start.
TEST_F(CursorDriverTest, AStartShownPastTheBoundGetsItsEndWhenItIsHeldLater) {
    const auto shownId = [](std::size_t index) { return "s-" + std::to_string(index); };
    json steps = json::array();
    for (std::size_t index = 1; index <= CursorDriver::openToolCallLimit; ++index)
        steps.push_back({{"send", cursorToolCall(shownId(index), {{"kind", "search"}, {"locations", json::array({{{"path", "src"}}})}})}});
    const json edit = cursorToolCall("e-1", {{"kind", "edit"}});
    steps.push_back({{"send", edit}});
    steps.push_back({{"send", cursorToolUpdate(shownId(1), {{"status", "completed"}, {"rawOutput", {{"text", "found"}}}})}});
    steps.push_back({{"send", edit}});
    steps.push_back({{"send", cursorToolUpdate("e-1", {{"status", "completed"}, {"content", json::array()}})}});
    script({{"methods", {{"session/prompt", {{"steps", steps}}}}}});
    begin({});
    const auto done = waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0) << done->error;

    std::vector<json> ofTheEdit;
    for (auto& event : cursorTurnEvents(events()))
        if (event.value("toolCallId", "") == "e-1") ofTheEdit.push_back(std::move(event));
    const json start{{"type", "tool_call"}, {"toolCallId", "e-1"}, {"kind", "edit"}};
    const json end{{"type", "tool_call_update"}, {"toolCallId", "e-1"}, {"status", "completed"}, {"content", json::array()}};
    EXPECT_EQ(ofTheEdit, (std::vector<json>{start, start, end}));
}

// Large starts are kept within what the turn may hold: of a shown start only what its end
// needs, a held one whole until the bound, past which a start goes as the agent sent it.
// Every start the phone saw still gets its end.
TEST_F(CursorDriverTest, LargeToolCallStartsAreKeptWithinTheTurnsWeight) {
    constexpr std::size_t cap = 64 * 1024;
    constexpr std::size_t paddingSize = 8 * 1024;
    constexpr std::size_t shownCount = 64;
    constexpr std::size_t heldCount = 16;
    const std::string padding(paddingSize, 'p');
    static_assert(shownCount * paddingSize > cap && heldCount * paddingSize > cap);
    auto d = dependencies();
    d.openToolCallWeight = cap;
    driver = CursorDriver::make(std::move(d));
    std::vector<std::string> ids;
    json steps = json::array();
    for (std::size_t index = 1; index <= shownCount; ++index) {
        ids.push_back("s-" + std::to_string(index));
        steps.push_back({{"send", cursorToolCall(ids.back(), {{"kind", "search"}, {"locations", json::array({{{"path", "src"}}})},
                                                              {"rawInput", {{"query", padding}}}})}});
    }
    // Edits without a path wait for one, whole.
    for (std::size_t index = 1; index <= heldCount; ++index) {
        ids.push_back("e-" + std::to_string(index));
        steps.push_back({{"send", cursorToolCall(ids.back(), {{"kind", "edit"}, {"rawInput", {{"padding", padding}}}})}});
    }
    steps.push_back({{"send", cursorMarker("started")}});
    steps.push_back({{"awaitFile", "go"}});
    for (const auto& id : ids) steps.push_back({{"send", cursorToolUpdate(id, {{"status", "completed"}, {"rawOutput", {{"text", "done"}}}})}});
    script({{"methods", {{"session/prompt", {{"steps", steps}}}}}});
    begin({});

    // Once the marker is out, every start has been handled.
    ASSERT_TRUE(waitForEvent([](const json& event) { return event["type"] == "agent_message_chunk"; }));
    EXPECT_LE(driver->openToolCallWeight("turn-1"), cap);
    std::size_t editsShown = 0;
    for (const auto& event : events())
        if (event.value("type", "") == "tool_call" && event.value("kind", "") == "edit") {
            EXPECT_EQ(event, (json{{"type", "tool_call"}, {"toolCallId", event["toolCallId"]}, {"kind", "edit"}, {"rawInput", {{"padding", padding}}}}))
                << "a start past the bound went otherwise than the agent sent it";
            ++editsShown;
        }
    EXPECT_GT(editsShown, 0u) << "every edit was held, whatever it weighed";
    EXPECT_LT(editsShown, heldCount) << "no edit was held";
    // The shown starts are all remembered, as what their ends need, beside the held edits.
    EXPECT_EQ(driver->openToolCalls("turn-1"), shownCount + heldCount - editsShown);

    home.writeFile("go", "");
    const auto done = waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0) << done->error;
    // Each start came once, before its one end.
    std::map<std::string, int> starts;
    std::map<std::string, int> ends;
    for (const auto& event : cursorTurnEvents(events())) {
        const std::string id = event.value("toolCallId", "");
        if (event["type"] == "tool_call") {
            ++starts[id];
        } else if (event["type"] == "tool_call_update") {
            EXPECT_EQ(starts[id], 1) << "an end before its start: " << id;
            EXPECT_EQ(event.value("rawOutput", json()), (json{{"text", "done"}})) << id;
            ++ends[id];
        }
    }
    for (const auto& id : ids) {
        EXPECT_EQ(starts[id], 1) << id;
        EXPECT_EQ(ends[id], 1) << id;
    }
}

// An id the agent starts again keeps one entry, whichever of its starts was held or shown:
// the turn's weight stays within its cap.
TEST_F(CursorDriverTest, AToolCallStartedAgainKeepsOneEntryWithinTheTurnsWeight) {
    constexpr std::size_t cap = 64 * 1024;
    const std::string padding(20 * 1024, 'p');
    const std::vector<std::string> ids = {"a1", "a2", "a3"};
    // A start whose path is known is shown, with the path its end needs; one without waits for it, whole.
    const auto shown = [&](const std::string& id) {
        return cursorToolCall(id, {{"kind", "edit"}, {"locations", json::array({{{"path", padding + id}}})}});
    };
    const auto held = [&](const std::string& id) { return cursorToolCall(id, {{"kind", "edit"}, {"rawInput", {{"padding", padding}}}}); };
    struct Case {
        const char* name;
        std::function<json(const std::string&)> first;
        std::function<json(const std::string&)> second;
    };
    const std::vector<Case> cases = {{"shown, then held", shown, held}, {"held, then shown", held, shown}};
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = dependencies();
        d.openToolCallWeight = cap;
        driver = CursorDriver::make(std::move(d));
        sink = std::make_shared<agents::turn_tests::RecordingSink>();
        json steps = json::array();
        for (const auto& id : ids) {
            steps.push_back({{"send", c.first(id)}});
            steps.push_back({{"send", c.second(id)}});
        }
        steps.push_back({{"send", cursorMarker("started")}});
        steps.push_back({{"awaitFile", "go"}});
        for (const auto& id : ids) steps.push_back({{"send", cursorToolUpdate(id, {{"status", "completed"}, {"rawOutput", {{"text", "done"}}}})}});
        script({{"methods", {{"session/prompt", {{"steps", steps}}}}}});
        std::filesystem::remove(home.path() / "go");
        CursorTurn turn;
        turn.turnId = "again-" + std::to_string(++index);
        begin(turn);
        ASSERT_TRUE(waitForEvent([](const json& event) { return event["type"] == "agent_message_chunk"; }));
        EXPECT_LE(driver->openToolCallWeight(turn.turnId), cap);
        EXPECT_EQ(driver->openToolCalls(turn.turnId), ids.size());
        home.writeFile("go", "");
        const auto done = waitForDone();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->exitCode, 0) << done->error;
    }
}

TEST_F(CursorDriverTest, CompletionsAreEnrichedFromTheSessionStore) {
    const auto edited = workspace.path() / "s.txt";
    std::ofstream(edited) << "one NEW two NEW";
    cursorWriteStore(home.path(), "sess-new",
                     {{{"role", "user"}, {"content", "mentions w1 and s1 outside any call"}},
                      cursorStoredCall("w1", "Write", {{"path", "/abs/w.txt"}, {"contents", "whole"}}),
                      cursorStoredCall("s1", "StrReplace", {{"path", edited.string()}, {"old_string", "OLD"}, {"new_string", "NEW"}}),
                      cursorStoredCall("r1", "Read", {{"path", "src/read.ts"}}),
                      cursorStoredResult("g1", ""),
                      cursorStoredResult("g1", "3 matches"),
                      cursorStoredResult("g2", "kept status")});
    script({{"methods",
             {{"session/prompt",
               {{"steps",
                 json::array({{{"send", cursorToolCall("w1", {{"kind", "edit"}})}},
                              {{"send", cursorToolUpdate("w1", {{"status", "completed"}})}},
                              {{"send", cursorToolCall("s1", {{"kind", "edit"}, {"locations", json::array({{{"path", "s.txt"}}})}})}},
                              {{"send", cursorToolUpdate("s1", {{"status", "completed"}})}},
                              {{"send", cursorToolCall("r1", {{"kind", "read"}})}},
                              {{"send", cursorToolUpdate("r1", {{"status", "completed"}})}},
                              {{"send", cursorToolCall("g1", {{"kind", "search"}, {"locations", json::array({{{"path", "src"}}})}})}},
                              {{"send", cursorToolUpdate("g1", {{"status", "completed"}})}},
                              {{"send", cursorToolCall("g2", {{"kind", "fetch"}, {"locations", json::array({{{"path", "u"}}})}})}},
                              {{"send", cursorToolUpdate("g2", {{"status", "completed"}, {"rawOutput", {{"status", "done"}}}})}}})}}}}}});
    EXPECT_EQ(runTurn({}).exitCode, 0);
    const json writeEdit{{"path", "/abs/w.txt"}, {"command", "write"}, {"before", ""}, {"after", "whole"}};
    const json replaceEdit{{"path", edited.string()}, {"command", "str_replace"}, {"before", "one OLD two NEW"},
                           {"after", "one NEW two NEW"}, {"oldString", "OLD"},       {"newString", "NEW"}};
    const std::vector<json> expected = {
        {{"type", "tool_call"}, {"toolCallId", "w1"}, {"kind", "edit"}},
        {{"type", "tool_call_update"}, {"toolCallId", "w1"}, {"status", "completed"}, {"hostEdit", writeEdit}},
        {{"type", "tool_call"}, {"toolCallId", "s1"}, {"kind", "edit"}, {"locations", json::array({{{"path", "s.txt"}}})}},
        {{"type", "tool_call_update"}, {"toolCallId", "s1"}, {"status", "completed"}, {"hostEdit", replaceEdit}},
        {{"type", "tool_call"}, {"toolCallId", "r1"}, {"kind", "read"}, {"rawInput", {{"files", json::array({{{"path", "src/read.ts"}}})}}}},
        {{"type", "tool_call_update"}, {"toolCallId", "r1"}, {"status", "completed"}},
        {{"type", "tool_call"}, {"toolCallId", "g1"}, {"kind", "search"}, {"locations", json::array({{{"path", "src"}}})}},
        {{"type", "tool_call_update"}, {"toolCallId", "g1"}, {"status", "completed"}, {"rawOutput", {{"text", "3 matches"}, {"status", "success"}}}},
        {{"type", "tool_call"}, {"toolCallId", "g2"}, {"kind", "fetch"}, {"locations", json::array({{{"path", "u"}}})}},
        {{"type", "tool_call_update"}, {"toolCallId", "g2"}, {"status", "completed"}, {"rawOutput", {{"text", "kept status"}, {"status", "done"}}}},
    };
    EXPECT_EQ(cursorTurnEvents(events()), expected);
}

// The agent's prompt: a search whose start names a place and whose completion has no
// text, so the driver looks the result up in the session store; then the answer.
json cursorLookingUpPrompt(const std::vector<std::string>& ids) {
    json steps = json::array();
    for (const auto& id : ids) {
        steps.push_back({{"send", cursorToolCall(id, {{"kind", "search"}, {"locations", json::array({{{"path", "src"}}})}})}});
        steps.push_back({{"send", cursorToolUpdate(id, {{"status", "completed"}})}});
    }
    return steps;
}

std::size_t cursorCountOf(const std::vector<std::string>& events, const std::string& type) {
    std::size_t count = 0;
    for (const auto& event : events)
        if (json::parse(event).value("type", "") == type) ++count;
    return count;
}

TEST_F(CursorDriverTest, AFifoAtTheSessionStoreIsNeverOpened) {
    const auto folder = home.path() / ".cursor/acp-sessions/sess-new";
    std::filesystem::create_directories(folder);
    const auto store = folder / "store.db";
    ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
    script({{"methods", {{"session/prompt", {{"steps", cursorLookingUpPrompt({"g1"})}}}}}});
    const auto done = runTurn({});
    EXPECT_EQ(done.exitCode, 0);
    // A failing run: whatever waits on the FIFO is let go, so that the fixture can end.
    for (int attempt = 0; done.exitCode != 0 && attempt < 100; ++attempt) {
        const int writer = ::open(store.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(cursorCountOf(sink->events(), "tool_call_update"), 1u);
}

TEST_F(CursorDriverTest, ALookUpInABusyStoreHoldsNoOtherTurn) {
    // The slow turn's store is locked and the clock stands still: its look-ups wait until the lock goes.
    std::optional<platform::TimerClock::Hold> hold(std::in_place);
    auto lock = lockCursorStore(home.path(), "sess-slow");
    script({{"methods",
             {{"session/new", {{"answer", {{"result", {{"sessionId", "sess-slow"}}}}}}},
              {"session/prompt", {{"steps", cursorLookingUpPrompt({"g1", "g2", "g3"})}}}}}});
    auto slow = std::make_shared<agents::turn_tests::RecordingSink>();
    CursorTurn slowTurn;
    slowTurn.turnId = "slow";
    begin(slowTurn, slow);
    ASSERT_TRUE(slow->waitForEvents(2, std::chrono::seconds(30))) << "the slow turn's first start";

    // Another turn's frames flow meanwhile, and it ends while the slow turn still waits on its store.
    script({{"methods", {{"session/prompt", {{"steps", json::array({{{"send", cursorMarker("flowing")}}})}}}}}});
    CursorTurn fastTurn;
    fastTurn.turnId = "fast";
    begin(fastTurn);
    const auto fast = waitForDone();
    ASSERT_TRUE(fast) << "the fast turn waited for the slow turn's look-ups";
    EXPECT_EQ(fast->exitCode, 0);
    EXPECT_EQ(cursorCountOf(slow->events(), "tool_call_update"), 0u) << "a look-up ended while its store was locked";

    lock.reset();
    // The store's rows lack the results: the look-ups wait for their next tries, on time that runs again.
    hold.reset();
    ASSERT_TRUE(slow->waitForDone(std::chrono::seconds(30)));
    // The slow turn's own lines kept their order.
    std::vector<std::string> order;
    for (const auto& event : slow->events()) {
        const json parsed = json::parse(event);
        order.push_back(parsed.value("type", "") + " " + parsed.value("toolCallId", ""));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"__init__ ", "tool_call g1", "tool_call_update g1", "tool_call g2",
                                               "tool_call_update g2", "tool_call g3", "tool_call_update g3", "__result__ "}));
}

// The types and ids of the events in order.
std::vector<std::string> cursorEventOrder(const std::vector<std::string>& events) {
    std::vector<std::string> order;
    for (const auto& event : events) {
        const json parsed = json::parse(event);
        order.push_back(parsed.value("type", "") + " " + parsed.value("toolCallId", ""));
    }
    return order;
}

TEST_F(CursorDriverTest, ALookUpInALockedStoreCostsNoOtherTurnItsEnrichment) {
    // The slow turn's store is locked and the clock stands still: its first look-up keeps the look-up thread.
    std::optional<platform::TimerClock::Hold> hold(std::in_place);
    auto lock = lockCursorStore(home.path(), "sess-slow");
    script({{"methods",
             {{"session/new", {{"answer", {{"result", {{"sessionId", "sess-slow"}}}}}}},
              {"session/prompt", {{"steps", cursorLookingUpPrompt({"g1"})}}}}}});
    auto slow = std::make_shared<agents::turn_tests::RecordingSink>();
    CursorTurn slowTurn;
    slowTurn.turnId = "slow";
    begin(slowTurn, slow);
    ASSERT_TRUE(tamzil::testing::eventually([&] { return slow->events().size() >= 2 && driver->storeLookUpThreadsLent() == 1; }))
        << "the slow turn never looked up";

    // The other turn's store has what its completions need: a result text, and the path of a read whose start waits for one.
    cursorWriteStore(home.path(), "sess-fast", {cursorStoredResult("b1", "found it"), cursorStoredCall("r1", "Read", {{"path", "src/read.ts"}})});
    json steps = cursorLookingUpPrompt({"b1"});
    steps.push_back({{"send", cursorToolCall("r1", {{"kind", "read"}})}});
    steps.push_back({{"send", cursorToolUpdate("r1", {{"status", "completed"}})}});
    script({{"methods",
             {{"session/new", {{"answer", {{"result", {{"sessionId", "sess-fast"}}}}}}}, {"session/prompt", {{"steps", steps}}}}}});
    CursorTurn fastTurn;
    fastTurn.turnId = "fast";
    begin(fastTurn);
    // Its first completion waits for the thread, rather than going without what the store holds.
    ASSERT_TRUE(tamzil::testing::eventually([&] {
        return driver->turnsWaitingForAStoreLookUp() == 1 || cursorCountOf(sink->events(), "tool_call_update") != 0;
    }));
    EXPECT_EQ(cursorCountOf(sink->events(), "tool_call_update"), 0u) << "a completion went while the slow turn held the thread";

    // The store lets go while the clock stands still: the slow turn's look-up ends, and the thread goes round
    // within the other turn's wait.
    lock.reset();
    const auto fast = waitForDone();
    hold.reset();
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->exitCode, 0) << fast->error;
    const std::vector<json> expected = {
        {{"type", "tool_call"}, {"toolCallId", "b1"}, {"kind", "search"}, {"locations", json::array({{{"path", "src"}}})}},
        {{"type", "tool_call_update"}, {"toolCallId", "b1"}, {"status", "completed"}, {"rawOutput", {{"text", "found it"}, {"status", "success"}}}},
        {{"type", "tool_call"}, {"toolCallId", "r1"}, {"kind", "read"}, {"rawInput", {{"files", json::array({{{"path", "src/read.ts"}}})}}}},
        {{"type", "tool_call_update"}, {"toolCallId", "r1"}, {"status", "completed"}},
    };
    EXPECT_EQ(cursorTurnEvents(events()), expected);

    ASSERT_TRUE(slow->waitForDone(std::chrono::seconds(30)));
    EXPECT_EQ(cursorEventOrder(slow->events()), (std::vector<std::string>{"__init__ ", "tool_call g1", "tool_call_update g1", "__result__ "}));
    // The thread comes back once the drain that held it has let go, which may follow the turn's end.
    EXPECT_TRUE(tamzil::testing::eventually([&] { return driver->storeLookUpThreadsLent() == 0; }))
        << driver->storeLookUpThreadsLent() << " look-up threads still lent";
}

// A completion waits for the look-up thread only so long: while a locked store holds it, the other
// turn's completions go without what the store holds, and its frames after them go out.
TEST_F(CursorDriverTest, AnotherTurnsFramesGoOutWhileALockedStoreHoldsTheLookUpThread) {
    // The slow turn's store is locked and the clock stands still: its first look-up keeps the look-up thread.
    std::optional<platform::TimerClock::Hold> hold(std::in_place);
    auto lock = lockCursorStore(home.path(), "sess-slow");
    script({{"methods",
             {{"session/new", {{"answer", {{"result", {{"sessionId", "sess-slow"}}}}}}},
              {"session/prompt", {{"steps", cursorLookingUpPrompt({"g1"})}}}}}});
    auto slow = std::make_shared<agents::turn_tests::RecordingSink>();
    CursorTurn slowTurn;
    slowTurn.turnId = "slow";
    begin(slowTurn, slow);
    ASSERT_TRUE(tamzil::testing::eventually([&] { return slow->events().size() >= 2 && driver->storeLookUpThreadsLent() == 1; }))
        << "the slow turn never looked up";

    // The other turn's store has its results; each completion is followed by text.
    cursorWriteStore(home.path(), "sess-fast", {cursorStoredResult("b1", "found it"), cursorStoredResult("b2", "found too")});
    json steps = json::array();
    for (const std::string id : {"b1", "b2"}) {
        for (auto& step : cursorLookingUpPrompt({id})) steps.push_back(std::move(step));
        steps.push_back({{"send", cursorMarker("after " + id)}});
    }
    script({{"methods",
             {{"session/new", {{"answer", {{"result", {{"sessionId", "sess-fast"}}}}}}}, {"session/prompt", {{"steps", steps}}}}}});
    CursorTurn fastTurn;
    fastTurn.turnId = "fast";
    begin(fastTurn);
    // Each completion's wait begins, and the clock steps past its end, not past the slow turn's busy wait.
    for (std::size_t wait = 1; wait <= 2; ++wait)
        ASSERT_TRUE(hold->awaitAndExpire("cursor store look-up wait", wait)) << "completion " << wait << " never waited within a bound";
    const auto fast = waitForDone();
    ASSERT_TRUE(fast) << "the fast turn's frames waited for the slow turn's look-up";
    EXPECT_EQ(fast->exitCode, 0) << fast->error;
    std::vector<std::string> order;
    for (const auto& event : cursorTurnEvents(events()))
        order.push_back(event.value("type", "") + " " + event.value("toolCallId", "") +
                        (event.contains("rawOutput") ? " enriched" : "") + event.value("content", json::object()).value("text", ""));
    EXPECT_EQ(order, (std::vector<std::string>{"tool_call b1", "tool_call_update b1", "agent_message_chunk after b1", "tool_call b2",
                                               "tool_call_update b2", "agent_message_chunk after b2"}));
    EXPECT_EQ(cursorCountOf(slow->events(), "tool_call_update"), 0u) << "the slow look-up ended while its store was locked";

    lock.reset();
    // The store's rows lack the results: the look-ups wait for their next tries, on time that runs again.
    hold.reset();
    ASSERT_TRUE(slow->waitForDone(std::chrono::seconds(30)));
    EXPECT_EQ(cursorEventOrder(slow->events()), (std::vector<std::string>{"__init__ ", "tool_call g1", "tool_call_update g1", "__result__ "}));
}

// Each completion in order: its id, and whether the store's result text was added to it.
std::vector<std::pair<std::string, bool>> cursorEnrichedCompletions(const std::vector<json>& events) {
    std::vector<std::pair<std::string, bool>> completions;
    for (const auto& event : events)
        if (event.value("type", "") == "tool_call_update" && event.value("status", "") == "completed")
            completions.emplace_back(event.value("toolCallId", ""), event.contains("rawOutput"));
    return completions;
}

// A store that stays busy past its wait, storeBusyAnswerLimit look-ups in a row, ends its turn's
// look-ups: the later completions go at once, and a held start whose look-up found no answer is
// shown with its end.
TEST_F(CursorDriverTest, AStoreThatStaysBusyEndsItsTurnsLookUpsAndHidesNoToolCall) {
    static_assert(CursorToolCalls::storeBusyAnswerLimit == 3, "r1, g1 and g2 find the store busy");
    auto lock = lockCursorStore(home.path(), "sess-new");
    json steps = json::array({{{"send", cursorToolCall("r1", {{"kind", "read"}})}}, {{"send", cursorToolUpdate("r1", {{"status", "completed"}})}}});
    for (auto& step : cursorLookingUpPrompt({"g1", "g2", "g3"})) steps.push_back(std::move(step));
    steps.push_back({{"send", cursorToolCall("e1", {{"kind", "edit"}})}});
    steps.push_back({{"send", cursorToolUpdate("e1", {{"status", "completed"}})}});
    script({{"methods", {{"session/prompt", {{"steps", steps}}}}}});
    const auto done = runTurn({});
    EXPECT_EQ(done.exitCode, 0) << done.error;
    EXPECT_EQ(cursorEventOrder(sink->events()),
              (std::vector<std::string>{"__init__ ", "tool_call r1", "tool_call_update r1", "tool_call g1", "tool_call_update g1",
                                        "tool_call g2", "tool_call_update g2", "tool_call g3", "tool_call_update g3", "tool_call e1",
                                        "tool_call_update e1", "__result__ "}));
    std::size_t ended = 0;
    for (const auto& line : logLines())
        if (line.find("cursor session store stayed busy: the turn makes no more look-ups") != std::string::npos) ++ended;
    EXPECT_EQ(ended, 1u) << "look-ups went on in a store that stayed busy";
}

// The session's store, whatever it holds, in an exclusive transaction: every look-up in it finds it busy until the connection goes.
std::unique_ptr<files::SqliteConnection> cursorHoldStoreLocked(const std::filesystem::path& home, const std::string& sessionId) {
    auto lock = std::make_unique<files::SqliteConnection>((home / ".cursor/acp-sessions" / sessionId / "store.db").string(), SQLITE_OPEN_READWRITE);
    lock->execute("BEGIN EXCLUSIVE;");
    return lock;
}

// The agent writing its store keeps it locked a while: one busy answer costs only its own completion what the store holds.
TEST_F(CursorDriverTest, OneBusyAnswerLeavesTheTurnsLaterCompletionsTheirLookUps) {
    // The clock stands still: the first look-up waits in the locked store until the test steps past its busy wait.
    platform::TimerClock::Hold hold;
    cursorWriteStore(home.path(), "sess-new", {cursorStoredResult("g1", "one"), cursorStoredResult("g2", "two")});
    auto lock = cursorHoldStoreLocked(home.path(), "sess-new");
    json steps = cursorLookingUpPrompt({"g1"});
    steps.push_back({{"awaitFile", "go"}});
    for (auto& step : cursorLookingUpPrompt({"g2"})) steps.push_back(std::move(step));
    script({{"methods", {{"session/prompt", {{"steps", steps}}}}}});
    begin({});
    // Each step of the clock brings g1's look-up nearer the end of its busy wait; the store stays locked meanwhile.
    ASSERT_TRUE(tamzil::testing::eventually([&] {
        hold.advance(std::chrono::milliseconds(100));
        return !cursorEnrichedCompletions(events()).empty();
    })) << "g1's look-up never ended";
    lock.reset();
    home.writeFile("go", "");
    const auto done = waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0) << done->error;
    EXPECT_EQ(cursorEnrichedCompletions(events()), (std::vector<std::pair<std::string, bool>>{{"g1", false}, {"g2", true}}));
    for (const auto& line : logLines()) EXPECT_EQ(line.find("the turn makes no more look-ups"), std::string::npos) << line;
}

// Turns whose store does not hold their results yet wait for their next tries on timers, the
// look-up thread given back: a healthy turn beside many of them has every completion enriched.
TEST_F(CursorDriverTest, TurnsWaitingForTheirResultsCostAHealthyTurnNoneOfItsEnrichment) {
    // The clock stands still: the busy turns' pauses end only as the test steps them.
    platform::TimerClock::Hold hold;
    constexpr std::size_t busyTurns = 20;
    constexpr const char* retry = "cursor store look-up retry";
    cursorWriteStore(home.path(), "sess-busy", {cursorStoredResult("other", "not theirs")});
    script({{"methods",
             {{"session/new", {{"answer", {{"result", {{"sessionId", "sess-busy"}}}}}}},
              {"session/prompt", {{"steps", cursorLookingUpPrompt({"g1"})}}}}}});
    std::vector<std::shared_ptr<agents::turn_tests::RecordingSink>> busy;
    for (std::size_t index = 1; index <= busyTurns; ++index) {
        busy.push_back(std::make_shared<agents::turn_tests::RecordingSink>());
        CursorTurn turn;
        turn.turnId = "busy-" + std::to_string(index);
        begin(turn, busy.back());
    }
    // Each busy turn's first try found nothing; it waits for its second holding no thread.
    ASSERT_TRUE(hold.awaitWaits(retry, busyTurns)) << "the busy turns hold the look-up thread through their pauses";
    EXPECT_TRUE(tamzil::testing::eventually([&] { return driver->storeLookUpThreadsLent() == 0; }));

    const std::vector<std::string> ids = {"h1", "h2", "h3", "h4", "h5"};
    std::vector<json> results;
    for (const auto& id : ids) results.push_back(cursorStoredResult(id, "found " + id));
    cursorWriteStore(home.path(), "sess-healthy", results);
    script({{"methods",
             {{"session/new", {{"answer", {{"result", {{"sessionId", "sess-healthy"}}}}}}},
              {"session/prompt", {{"steps", cursorLookingUpPrompt(ids)}}}}}});
    CursorTurn healthy;
    healthy.turnId = "healthy";
    begin(healthy);
    const auto done = waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0) << done->error;
    std::vector<std::pair<std::string, bool>> allEnriched;
    for (const auto& id : ids) allEnriched.emplace_back(id, true);
    EXPECT_EQ(cursorEnrichedCompletions(events()), allEnriched);
    for (const auto& each : busy) EXPECT_EQ(cursorCountOf(each->events(), "tool_call_update"), 0u) << "a busy turn's pause ended by itself";

    // The busy turns try twice more, a pause before each, and then go without a result.
    hold.advance(CursorToolCalls::storeRetryPause);
    ASSERT_TRUE(hold.awaitWaits(retry, 2 * busyTurns));
    hold.advance(CursorToolCalls::storeRetryPause);
    for (const auto& each : busy) {
        ASSERT_TRUE(each->waitForDone(std::chrono::seconds(30)));
        std::vector<json> parsed;
        for (const auto& event : each->events()) parsed.push_back(json::parse(event));
        EXPECT_EQ(cursorEnrichedCompletions(parsed), (std::vector<std::pair<std::string, bool>>{{"g1", false}}));
    }
    const auto waits = hold.waits();
    EXPECT_EQ(std::count_if(waits.begin(), waits.end(), [&](const auto& wait) { return wait.name == retry; }),
              static_cast<std::ptrdiff_t>(2 * busyTurns))
        << "a completion tried other than " << CursorToolCalls::storeLookUpTries << " times";
}

// A cancelled turn makes no look-up: its completion waiting for the thread goes at once, while another
// turn's look-up still holds it.
TEST_F(CursorDriverTest, ACancelledTurnsCompletionGoesWithoutWaitingForALookUpThread) {
    std::optional<platform::TimerClock::Hold> hold(std::in_place);
    auto lock = lockCursorStore(home.path(), "sess-slow");
    script({{"methods",
             {{"session/new", {{"answer", {{"result", {{"sessionId", "sess-slow"}}}}}}},
              {"session/prompt", {{"steps", cursorLookingUpPrompt({"g1"})}}}}}});
    auto slow = std::make_shared<agents::turn_tests::RecordingSink>();
    CursorTurn slowTurn;
    slowTurn.turnId = "slow";
    begin(slowTurn, slow);
    ASSERT_TRUE(tamzil::testing::eventually([&] { return slow->events().size() >= 2 && driver->storeLookUpThreadsLent() == 1; }));

    script({{"cancelStopReason", "cancelled"}, {"methods", {{"session/prompt", {{"steps", cursorLookingUpPrompt({"b1"})}, {"hold", true}}}}}});
    CursorTurn cancelledTurn;
    cancelledTurn.turnId = "cancelled";
    begin(cancelledTurn);
    ASSERT_TRUE(tamzil::testing::eventually([&] { return driver->turnsWaitingForAStoreLookUp() == 1; }));
    cancel("cancelled");
    const auto done = waitForDone();
    ASSERT_TRUE(done) << "the cancelled turn's completion waited for the look-up thread";
    EXPECT_EQ(cursorEventOrder(sink->events()),
              (std::vector<std::string>{"__init__ ", "tool_call b1", "tool_call_update b1", "__result__ "}));
    EXPECT_EQ(cursorCountOf(slow->events(), "tool_call_update"), 0u);
    lock.reset();
    // The store's rows lack the results: the look-ups wait for their next tries, on time that runs again.
    hold.reset();
    ASSERT_TRUE(slow->waitForDone(std::chrono::seconds(30)));
}

// A cancel stops the turn's look-up in flight: its completion goes at once, while its store stays locked.
TEST_F(CursorDriverTest, ACancelStopsTheTurnsLookUpInFlight) {
    platform::TimerClock::Hold hold;
    auto lock = lockCursorStore(home.path(), "sess-new");
    script({{"cancelStopReason", "cancelled"}, {"methods", {{"session/prompt", {{"steps", cursorLookingUpPrompt({"g1"})}, {"hold", true}}}}}});
    begin({});
    ASSERT_TRUE(tamzil::testing::eventually([&] { return sink->events().size() >= 2 && driver->storeLookUpThreadsLent() == 1; }));
    cancel("turn-1");
    const auto done = waitForDone();
    ASSERT_TRUE(done) << "the cancelled turn's look-up went on in its locked store";
    EXPECT_EQ(cursorEventOrder(sink->events()), (std::vector<std::string>{"__init__ ", "tool_call g1", "tool_call_update g1", "__result__ "}));
    EXPECT_TRUE(tamzil::testing::eventually([&] { return driver->storeLookUpThreadsLent() == 0; }));
    lock.reset();
}

TEST_F(CursorDriverTest, AnAgentThatEndsWhileItsCompletionWaitsForALookUpThreadEndsItsTurnWithoutIt) {
    // The slow turn's store is locked and the clock stands still: the look-up thread stays its own.
    platform::TimerClock::Hold hold;
    auto lock = lockCursorStore(home.path(), "sess-slow");
    script({{"methods",
             {{"session/new", {{"answer", {{"result", {{"sessionId", "sess-slow"}}}}}}},
              {"session/prompt", {{"steps", cursorLookingUpPrompt({"g1"})}}}}}});
    auto slow = std::make_shared<agents::turn_tests::RecordingSink>();
    CursorTurn slowTurn;
    slowTurn.turnId = "slow";
    begin(slowTurn, slow);
    ASSERT_TRUE(tamzil::testing::eventually([&] { return slow->events().size() >= 2 && driver->storeLookUpThreadsLent() == 1; }));

    // The other agent's completion waits for the thread when the agent answers its prompt and exits.
    json steps = cursorLookingUpPrompt({"b1"});
    steps.push_back({{"awaitFile", "go"}});
    steps.push_back({{"send", {{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"stopReason", "end_turn"}}}}}});
    steps.push_back({{"exitLeavingInputOpen", true}});
    script({{"methods", {{"session/prompt", {{"steps", steps}}}}}});
    CursorTurn endingTurn;
    endingTurn.turnId = "ending";
    begin(endingTurn);
    ASSERT_TRUE(tamzil::testing::eventually([&] { return driver->turnsWaitingForAStoreLookUp() == 1; }));
    home.writeFile("go", "");
    const auto done = waitForDone();
    ASSERT_TRUE(done) << "the ended agent's turn waited for the slow turn's look-up";
    EXPECT_EQ(done->exitCode, 0) << done->error;
    EXPECT_EQ(cursorEventOrder(sink->events()), (std::vector<std::string>{"__init__ ", "tool_call b1", "tool_call_update b1", "__result__ "}));
    EXPECT_EQ(cursorCountOf(slow->events(), "tool_call_update"), 0u);
    lock.reset();
}

TEST_F(CursorDriverTest, CompletionsGoWithoutStoreLookUpsPastTheTurnsBudgetAfterTheAgentsEndOrBehindALongQueue) {
    cursorWriteStore(home.path(), "sess-new",
                     {cursorStoredResult("g1", "one"), cursorStoredResult("g2", "two"), cursorStoredResult("g3", "three"),
                      cursorStoredResult("g4", "four")});
    // An answer the agent leaves unread holds the second read, and every line after it waits in the queue.
    std::ofstream(workspace.path() / "some.txt") << std::string(1024 * 1024, 'a');
    const json heldRead = json::array({{{"pauseInput", true}},
                                 {{"send", cursorAgentRequest("r-1", "fs/read_text_file", {{"path", "some.txt"}})}},
                                 {{"send", cursorAgentRequest("r-2", "fs/read_text_file", {{"path", "some.txt"}})}}});
    const auto joined = [](std::vector<json> parts) {
        json steps = json::array();
        for (const auto& part : parts)
            for (const auto& step : part) steps.push_back(step);
        return steps;
    };
    std::string longQueue;
    for (std::size_t line = 0; line <= CursorDriver::lookUpQueueLimit; ++line) longQueue += "not a message\n";
    // A mebibyte: once it waits in the queue, so does every line before it.
    const std::size_t tailSize = 1024 * 1024;
    const std::string tail = std::string(tailSize, 'z') + "\n";
    const json promptAnswer{{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"stopReason", "end_turn"}}}};
    struct Case {
        std::string name;
        std::size_t lookUps;
        json steps;
        std::vector<std::pair<std::string, bool>> enriched;
        // Before the test writes ~/go, which an agent may wait for.
        std::function<void(const std::string& turnId)> drive;
    };
    // Where a look-up must find its row, the clock stands still, so its time limit never cuts it short on a
    // loaded machine; not for the ended agent, whose lingering child the host's timers end.
    const auto looksUp = [](const std::vector<std::pair<std::string, bool>>& enriched) {
        return std::any_of(enriched.begin(), enriched.end(), [](const auto& completion) { return completion.second; });
    };
    const std::vector<Case> cases = {
        {"the turn's budget", 2, cursorLookingUpPrompt({"g1", "g2", "g3", "g4"}),
         {{"g1", true}, {"g2", true}, {"g3", false}, {"g4", false}}},
        // The agent has ended before its queued lines are handled: a child it leaves keeps its input open, unread.
        {"after the agent's end", CursorDriver::storeLookUpBudget,
         joined({heldRead, cursorLookingUpPrompt({"g1"}),
                 json::array({{{"send", promptAnswer}}, {{"exitLeavingInputOpen", true}}})}),
         {{"g1", false}}},
        {"behind a long queue", CursorDriver::storeLookUpBudget,
         joined({heldRead, cursorLookingUpPrompt({"g1"}), json::array({{{"raw", longQueue}}}), cursorLookingUpPrompt({"g2"}),
                 json::array({{{"raw", tail}}, {{"awaitFile", "go"}}, {{"resumeInput", true}}, {{"await", "r-1"}}, {{"await", "r-2"}}})}),
         {{"g1", false}, {"g2", true}},
         [this, tailSize](const std::string& turnId) {
             tamzil::testing::eventually([&] { return driver->queuedLineWeight(turnId) >= tailSize; });
             ASSERT_GE(driver->queuedLineWeight(turnId), tailSize) << "the lines never waited in the queue";
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script({{"methods", {{"session/prompt", {{"steps", c.steps}}}}}});
        std::filesystem::remove(home.path() / "go");
        auto d = dependencies();
        d.storeLookUps = c.lookUps;
        driver = CursorDriver::make(std::move(d));
        sink = std::make_shared<agents::turn_tests::RecordingSink>();
        std::optional<platform::TimerClock::Hold> hold;
        if (looksUp(c.enriched)) hold.emplace();
        CursorTurn turn;
        turn.turnId = "budget-" + std::to_string(++index);
        begin(turn);
        if (c.drive) c.drive(turn.turnId);
        home.writeFile("go", "");
        const auto done = waitForDone();
        ASSERT_TRUE(done) << "no done report";
        EXPECT_EQ(done->exitCode, 0) << done->error;
        EXPECT_EQ(cursorEnrichedCompletions(events()), c.enriched);
    }
}

TEST(CursorEditEnrichmentTest, LookUpsGiveWhatTheStoreHoldsOrNothing) {
    tamzil::testing::TemporaryDirectory home;
    tamzil::testing::TemporaryDirectory files;
    const auto twice = files.path() / "twice.txt";
    std::ofstream(twice) << "x NEW y NEW";
    const auto gone = files.path() / "gone.txt";
    cursorWriteStore(home.path(), "sess-1",
                     {cursorStoredCall("pathless", "Write", {{"contents", "c"}}),
                      cursorStoredCall("pathless", "Write", {{"path", "/found/second.txt"}, {"contents", "c"}}),
                      cursorStoredCall("nocontents", "Write", {{"path", "/w.txt"}}),
                      cursorStoredCall("twice", "StrReplace", {{"path", twice.string()}, {"old_string", "OLD"}, {"new_string", "NEW"}}),
                      cursorStoredCall("edited-again", "StrReplace", {{"path", twice.string()}, {"old_string", "A"}, {"new_string", "ZZZ"}}),
                      cursorStoredCall("relative", "StrReplace", {{"path", "r.txt"}, {"old_string", "A"}, {"new_string", "B"}}),
                      cursorStoredCall("deleted", "StrReplace", {{"path", gone.string()}, {"old_string", "A"}, {"new_string", "B"}}),
                      cursorStoredCall("other-tool", "Delete", {{"path", "/d.txt"}}),
                      cursorStoredCall("é_ü-1", "Write", {{"path", "/accented.txt"}, {"contents", "ok"}})});
    const CursorEditEnrichment enrichment(home.path());
    struct Case {
        std::string sessionId;
        std::string toolCallId;
        std::optional<json> change;
    };
    const std::vector<Case> cases = {
        {"sess-1", "pathless", json{{"path", "/found/second.txt"}, {"command", "write"}, {"before", ""}, {"after", "c"}}},
        {"sess-1", "nocontents", std::nullopt},
        {"sess-1", "twice",
         json{{"path", twice.string()}, {"command", "str_replace"}, {"before", "x OLD y NEW"}, {"after", "x NEW y NEW"},
              {"oldString", "OLD"}, {"newString", "NEW"}}},
        {"sess-1", "edited-again",
         json{{"path", twice.string()}, {"command", "str_replace"}, {"before", ""}, {"after", "x NEW y NEW"},
              {"oldString", "A"}, {"newString", "ZZZ"}}},
        {"sess-1", "relative", std::nullopt},
        {"sess-1", "deleted", std::nullopt},
        {"sess-1", "other-tool", std::nullopt},
        {"sess-1", "é_ü-1", json{{"path", "/accented.txt"}, {"command", "write"}, {"before", ""}, {"after", "ok"}}},
        {"sess-1", "missing", std::nullopt},
        {"sess/1", "twice", std::nullopt},
        {"sess-1", "../twice", std::nullopt},
        {"sess 1", "twice", std::nullopt},
        {"sess.1", "twice", std::nullopt},
        {"sess-2", "twice", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sessionId + " " + c.toolCallId);
        EXPECT_EQ(enrichment.fileChangeInput(c.sessionId, c.toolCallId), c.change);
    }
    EXPECT_EQ(enrichment.editedPath("sess-1", "other-tool"), std::optional<std::string>("/d.txt"));
    EXPECT_EQ(CursorEditEnrichment::hexUpper("é-1"), "C3A92D31");
}

}  // namespace
}  // namespace tamzil::drivers::testing
