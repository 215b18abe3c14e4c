// The pure rules of a Codex turn: line classes, error texts, turn outcomes, inline images, thread ids and answers.
#include "Tamzil_Host/AgentDrivers/Codex/CodexDriver.hpp"
#include "Tamzil_Host/AgentDrivers/Codex/CodexMessages.hpp"
#include "Tamzil_Host/AgentDrivers/Codex/CodexTurnParameters.hpp"
#include "Tamzil_Host/Agents/AppServer/JsonLine.hpp"
#include "Platform/Text/BoundedJson.hpp"

#include "tests/support/LiveHeap.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tamzil::drivers {
namespace {

using nlohmann::json;
using Outcome = CodexMessages::Outcome;

TEST(CodexMessagesTest, LinesAreSortedIntoResponsesServerRequestsAndNotifications) {
    struct Case {
        json message;
        CodexMessages::Kind kind;
    };
    using Kind = CodexMessages::Kind;
    const std::vector<Case> cases = {
        {{{"id", 1}, {"result", json::object()}}, Kind::response},
        {{{"id", nullptr}, {"result", nullptr}}, Kind::response},
        {{{"id", 1}, {"error", "x"}, {"method", "m"}}, Kind::response},
        {{{"id", "7"}, {"method", "item/tool/requestUserInput"}}, Kind::serverRequest},
        {{{"id", 7}, {"method", 3}}, Kind::other},
        {{{"method", "turn/started"}}, Kind::notification},
        {{{"params", json::object()}}, Kind::other},
        {json::array(), Kind::other},
    };
    for (const auto& c : cases) EXPECT_EQ(CodexMessages::scan(c.message.dump()).kind, c.kind) << c.message;
    EXPECT_EQ(CodexMessages::scan(R"({"method":"turn/started","params":{}})").method, "turn/started");
    EXPECT_EQ(CodexMessages::scan(R"({"method":"turn/started")").kind, Kind::other);
    EXPECT_EQ(CodexMessages::scan("zsh: no such file").kind, Kind::other);
    EXPECT_EQ(CodexMessages::scan("").kind, Kind::other);
}

// A line {<head>, "params": <levels - 1 arrays>}: levels deep in all.
std::string codexLineOfDepth(const std::string& head, int levels) {
    return "{" + head + R"("params":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// The same with a number in the innermost array, which simdjson counts a level sooner than an empty one.
std::string codexFullLineOfDepth(const std::string& head, int levels) {
    return "{" + head + R"("params":)" + std::string(levels - 1, '[') + "1" + std::string(levels - 1, ']') + "}";
}

TEST(CodexMessagesTest, LinesAreClassedWithinTheNestingTheyAreReadWith) {
    using Kind = CodexMessages::Kind;
    const int bound = platform::BoundedJson::maxNesting;
    ASSERT_EQ(bound, 64);
    const std::string notification = R"("method":"turn/completed",)";
    const std::string response = R"("id":4,"result":null,)";
    struct Row {
        std::string head;
        int levels;
        bool full;
        Kind kind;
    };
    const std::vector<Row> rows = {
        {notification, 63, true, Kind::notification},       {notification, 64, true, Kind::notification},
        {notification, 65, true, Kind::tooDeepNotification}, {notification, 63, false, Kind::notification},
        {notification, 64, false, Kind::notification},      {notification, 65, false, Kind::tooDeepNotification},
        {response, 63, true, Kind::response},               {response, 64, true, Kind::response},
        {response, 65, true, Kind::tooDeepResponse},         {response, 64, false, Kind::response},
        {response, 65, false, Kind::tooDeepResponse},
    };
    for (const auto& row : rows) {
        const std::string line = row.full ? codexFullLineOfDepth(row.head, row.levels) : codexLineOfDepth(row.head, row.levels);
        const auto head = CodexMessages::scan(line);
        EXPECT_EQ(head.kind, row.kind) << row.head << row.levels << (row.full ? " full" : " empty");
        EXPECT_EQ(JsonLine::parseObject(line).has_value(), row.levels <= bound) << row.head << row.levels;
        if (row.kind == Kind::tooDeepNotification) EXPECT_EQ(head.method, "turn/completed");
        if (row.kind == Kind::tooDeepResponse) EXPECT_EQ(head.responseId, 4);
    }
    const std::string deepRetry = R"({"method":"error","params":{"detail":)" + std::string(100, '[') + std::string(100, ']') +
                                  R"(,"willRetry":true}})";
    const auto retrying = CodexMessages::scan(deepRetry);
    EXPECT_EQ(retrying.kind, Kind::tooDeepNotification);
    EXPECT_TRUE(retrying.retrying);

    struct Case {
        std::string head;
        Kind kind;
        std::int64_t id;
    };
    const std::vector<Case> deep = {
        {R"("id":7,"result":null,)", Kind::tooDeepResponse, 7},
        {R"("result":1,"id":"-8",)", Kind::tooDeepResponse, -8},
        {R"("id":"x","error":"e",)", Kind::other, 0},
        {R"("id":2.5,"error":"e",)", Kind::other, 0},
        {R"("result":1,)", Kind::other, 0},
        {R"("id":3,"method":"item/tool/requestUserInput",)", Kind::other, 0},
        {R"("method":7,)", Kind::other, 0},
    };
    for (const auto& c : deep) {
        const auto head = CodexMessages::scan(codexLineOfDepth(c.head, 5000));
        EXPECT_EQ(head.kind, c.kind) << c.head;
        if (c.kind == Kind::tooDeepResponse) EXPECT_EQ(head.responseId, c.id) << c.head;
    }
}

// What the driver makes of a line: ignores it, answers a request, goes on, or ends the turn.
std::string codexReading(const std::string& line) {
    using Kind = CodexMessages::Kind;
    const auto head = CodexMessages::scan(line);
    switch (head.kind) {
        case Kind::response:
        case Kind::tooDeepResponse: return "answers";
        case Kind::serverRequest: return "request";
        case Kind::notification: {
            const auto message = JsonLine::parseObject(line);
            if (!message) return "unreadable";
            const bool ends = CodexMessages::mayEndTurn(head.method) && !CodexMessages::isRetryingError(head.method, *message);
            return ends ? "ends" : "goes on";
        }
        case Kind::tooDeepNotification: return CodexMessages::mayEndTurn(head.method) && !head.retrying ? "ends" : "goes on";
        case Kind::other: return "ignored";
    }
    return "?";
}

// The template with "@" made nested arrays (and "!" the same with a broken token innermost) so that the line is levels deep.
std::string codexLineNested(const std::string& pattern, int levels) {
    std::string line;
    int open = 0;
    for (const char c : pattern) {
        if (c == '{' || c == '[') ++open;
        if (c == '}' || c == ']') --open;
        if (c != '@' && c != '!') {
            line += c;
            continue;
        }
        const int arrays = levels - open;
        line += std::string(arrays, '[') + (c == '!' ? "tru" : "") + std::string(arrays, ']');
    }
    return line;
}

TEST(CodexMessagesTest, ALineMeansTheSameAtEveryDepth) {
    const int bound = platform::BoundedJson::maxNesting;
    struct Row {
        std::string pattern;
        std::string reading;
    };
    const std::vector<Row> rows = {
        {R"({"method":"turn/completed","params":{"x":@}})", "ends"},
        {R"({"id":4,"result":{"x":@}})", "answers"},
        {R"({"method":"item/started","params":{"x":@}})", "goes on"},
        // Not JSON: whatever the depth, nothing.
        {R"({"method":"turn/completed","params":{"x":@})", "ignored"},
        {R"({"method":"turn/completed","params":{"x":@}}x)", "ignored"},
        {R"({"method":"turn/completed","params":{"x":@,}})", "ignored"},
        {R"({"method":"turn/completed","params":{"x":!}})", "ignored"},
        {R"({"method":"turn/completed","params":{"x":@]}})", "ignored"},
        {R"({"method":"turn/completed","params":{"x":@ "y":1}})", "ignored"},
        {R"({"id":4,"result":{"x":!}})", "ignored"},
        {R"({"id":4,"result":{"x":@}}})", "ignored"},
        {"{\"method\":\"turn/completed\",\"note\":\"\xff\",\"params\":{\"x\":@}}", "ignored"},
        // willRetry, read one way.
        {R"({"method":"error","params":{"willRetry":true,"x":@}})", "goes on"},
        {R"({"method":"error","params":{"x":@,"willRetry":true}})", "goes on"},
        {R"({"method":"turn/failed","params":{"willRetry":true,"x":@}})", "ends"},
        {R"({"method":"error","params":{"willRetry":"true","x":@}})", "ends"},
        {R"({"method":"error","params":{"willRetry":[true],"x":@}})", "ends"},
        {R"({"method":"error","params":{"willRetry":true,"willRetry":false,"x":@}})", "ends"},
        {R"({"method":"error","params":{"willRetry":false,"willRetry":true,"x":@}})", "goes on"},
        {R"({"method":"error","params":{"x":@},"params":{"willRetry":true}})", "goes on"},
        {R"({"method":"error","params":{"willRetry":true},"params":{"x":@}})", "ends"},
        {R"({"method":"error","params":{"inner":{"willRetry":true},"x":@}})", "ends"},
        {R"({"method":"error","willRetry":true,"params":{"x":@}})", "ends"},
        // The last of a repeated member counts.
        {R"({"method":"turn/completed","method":7,"params":{"x":@}})", "ignored"},
        {R"({"method":7,"method":"turn/completed","params":{"x":@}})", "ends"},
    };
    for (const auto& row : rows) {
        for (const int levels : {bound, bound + 1, bound + 2, 5000}) {
            const std::string line = codexLineNested(row.pattern, levels);
            EXPECT_EQ(codexReading(line), row.reading) << row.pattern << " at " << levels << " levels";
        }
    }
}

TEST(CodexMessagesTest, ResponseIdsAreIntegersOrTheirDecimalText) {
    EXPECT_EQ(CodexMessages::responseId(json(3)), 3);
    EXPECT_EQ(CodexMessages::responseId(json("3")), 3);
    EXPECT_EQ(CodexMessages::responseId(json("-4")), -4);
    EXPECT_EQ(CodexMessages::responseId(json("+5")), 5);
    EXPECT_FALSE(CodexMessages::responseId(json("3x")));
    EXPECT_FALSE(CodexMessages::responseId(json(" 3")));
    EXPECT_FALSE(CodexMessages::responseId(json(nullptr)));
    EXPECT_FALSE(CodexMessages::responseId(json(2.5)));
}

TEST(CodexMessagesTest, ErrorTextsNameCodeMessageAndData) {
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"code", -32600}, {"message", "Invalid"}}, "JSON-RPC error -32600: Invalid"},
        {{{"code", -32600}}, "JSON-RPC error -32600: (no message)"},
        {{{"message", "m"}}, "JSON-RPC error : m"},
        {{{"code", 1}, {"message", "m"}, {"data", {{"a", 1}}}}, R"(JSON-RPC error 1: m - {"a":1})"},
        {{{"code", 1}, {"message", "m"}, {"data", {1, 2}}}, "JSON-RPC error 1: m - [1,2]"},
        {{{"code", 1}, {"message", "m"}, {"data", "why"}}, "JSON-RPC error 1: m - why"},
        {"plain failure", "plain failure"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(CodexMessages::rpcErrorText(error), text) << error;
}

TEST(CodexMessagesTest, NotificationsGiveTheTurnItsOutcome) {
    struct Case {
        std::string method;
        json params;  // null: no "params" member
        std::optional<Outcome> outcome;
    };
    const std::vector<Case> cases = {
        {"turn/completed", {{"turn", {{"status", "completed"}}}}, Outcome{0, ""}},
        {"turn/completed", {{"turn", {{"status", "failed"}, {"error", {{"message", "M"}}}}}}, Outcome{1, "M"}},
        {"turn/completed", {{"turn", {{"status", "failed"}, {"error", "M"}}}}, Outcome{1, "Turn ended with status: failed"}},
        {"turn/completed", {{"turn", {{"status", "failed"}}}}, Outcome{1, "Turn ended with status: failed"}},
        {"turn/completed", nullptr, Outcome{0, ""}},
        {"turn/completed", {{"turn", {{"status", ""}}}}, Outcome{0, ""}},
        {"turn/completed", {{"status", "interrupted"}, {"error", {{"message", "M"}}}}, Outcome{1, "Turn ended with status: interrupted"}},
        {"turn/completed", {{"turn", {{"id", "t"}}}, {"status", "failed"}}, Outcome{1, "Turn ended with status: failed"}},
        {"turn/failed", json::object(), Outcome{1, "Codex turn ended: turn/failed"}},
        {"turn/aborted", nullptr, Outcome{1, "Codex turn ended: turn/aborted"}},
        {"turn/interrupted", {{"error", {{"message", "E"}}}, {"message", "M"}}, Outcome{1, "E"}},
        {"error", {{"message", "M"}}, Outcome{1, "M"}},
        {"error", {{"message", 3}, {"error", "E"}}, Outcome{1, "E"}},
        {"session.error", {{"error", "E"}}, Outcome{1, "E"}},
        {"turn/started", {{"turn", {{"status", "failed"}}}}, std::nullopt},
        {"item/completed", json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        json notification = {{"jsonrpc", "2.0"}, {"method", c.method}};
        if (!c.params.is_null()) notification["params"] = c.params;
        EXPECT_EQ(CodexMessages::turnOutcome(c.method, notification), c.outcome) << notification;
    }
}

TEST(CodexMessagesTest, OnlyAnErrorThatIsRetriedLeavesTheTurnRunning) {
    EXPECT_TRUE(CodexMessages::isRetryingError("error", {{"params", {{"willRetry", true}}}}));
    EXPECT_FALSE(CodexMessages::isRetryingError("error", {{"params", {{"willRetry", false}}}}));
    EXPECT_FALSE(CodexMessages::isRetryingError("error", {{"params", {{"willRetry", "true"}}}}));
    EXPECT_FALSE(CodexMessages::isRetryingError("turn/failed", {{"params", {{"willRetry", true}}}}));
}

TEST(CodexMessagesTest, InlineImagesAreElidedAtAnyDepth) {
    const json placeholder = CodexMessages::inlineImagePlaceholder;
    struct Case {
        json value;
        json elided;
    };
    const std::vector<Case> cases = {
        {"data:image/png;base64,AAAA", placeholder},
        {"see DATA:IMAGE/JPEG;BASE64,/9j/ here", placeholder},
        {"data:image/png,no-marker", "data:image/png,no-marker"},
        {";base64, alone", ";base64, alone"},
        {{{"a", {{"b", {1, "data:image/gif;base64,R0"}}}}}, {{"a", {{"b", {1, placeholder}}}}}},
        {{{"data:image/png;base64,AA", true}}, {{"data:image/png;base64,AA", true}}},
        {{1.5, nullptr, false}, {1.5, nullptr, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CodexMessages::elideInlineImages(c.value), c.elided) << c.value;
        // The quick test on a line's text never misses what the elision would change.
        if (c.value != c.elided) {
            EXPECT_TRUE(CodexMessages::mayHoldInlineImage(c.value.dump())) << c.value;
        }
        // Done on the line's text, the elision gives the same value.
        const auto elidedLine = CodexMessages::elideInlineImagesInLine(json{{"v", c.value}}.dump());
        ASSERT_TRUE(elidedLine) << c.value;
        EXPECT_EQ(json::parse(*elidedLine), json({{"v", c.elided}})) << c.value;
    }
    EXPECT_EQ(CodexMessages::elideInlineImagesInLine(R"({"a" : "x\"data:image/png;base64,A\"", "b":["data:image/png;base64,B"]})"),
              R"({"a" : "tamzil://inline-image-elided", "b":["tamzil://inline-image-elided"]})");
    EXPECT_FALSE(CodexMessages::elideInlineImagesInLine(R"({"a":"\u0064ata:image/png;base64,A"})"));
    EXPECT_TRUE(CodexMessages::mayHoldInlineImage(R"({"t":"data:image\/png;base64,AA"})"));
    EXPECT_TRUE(CodexMessages::mayHoldInlineImage(R"({"t":"\u0064ata:image/png;base64,AA"})"));
    EXPECT_FALSE(CodexMessages::mayHoldInlineImage(R"({"t":"line\nbreak","u":"data:image/png"})"));
}

TEST(CodexMessagesTest, TheThreadIdComesFromTheThreadElseFromThreadId) {
    const std::vector<std::pair<json, std::optional<std::string>>> cases = {
        {{{"thread", {{"id", "a"}}}, {"threadId", "b"}}, "a"},
        {{{"thread", {{"id", 1}}}, {"threadId", "b"}}, "b"},
        {{{"thread", "a"}, {"threadId", "b"}}, "b"},
        {{{"threadId", "b"}}, "b"},
        {{{"thread", json::object()}}, std::nullopt},
        {"a", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [result, id] : cases) EXPECT_EQ(CodexTurnParameters::threadIdFromResult(result), id) << result;
}

TEST(CodexMessagesTest, TheRuntimeModeDecidesWhichApprovalsAreAutomatic) {
    struct Case {
        std::optional<std::string> mode;
        std::string method;
        bool automatic;
    };
    const std::vector<Case> cases = {
        {"full-access", "anything", true},
        {"auto-accept-edits", "item/fileChange/requestApproval", true},
        {"auto-accept-edits", "apply_FILE_CHANGE", true},
        {"auto-accept-edits", "item/commandExecution/requestApproval", false},
        {"Full-Access", "item/fileChange/requestApproval", false},
        {std::nullopt, "item/fileChange/requestApproval", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CodexTurnParameters::autoDecision(c.mode, c.method).has_value(), c.automatic) << c.mode.value_or("-") << " " << c.method;
}

TEST(CodexMessagesTest, ImagesOfTheTurnFollowThePromptAsDataUrls) {
    std::vector<agents::FetchedAttachment> attachments = {
        {"image/png", "a.png", "AAAA", std::nullopt},
        {"application/pdf", "b.pdf", "BBBB", std::nullopt},
        {"image/jpeg", "c.jpg", "", std::nullopt},
        {"image/gif", "d.gif", "R0lG", std::nullopt},
    };
    EXPECT_EQ(CodexTurnParameters::input("hi", attachments),
              json({{{"type", "text"}, {"text", "hi"}},
                    {{"type", "image"}, {"url", "data:image/png;base64,AAAA"}},
                    {{"type", "image"}, {"url", "data:image/gif;base64,R0lG"}}}));
}

TEST(CodexMessagesTest, AnswersBecomeListsOfTextsUnderTheirQuestions) {
    const json answers = {{"text", "a"}, {"texts", {"a", "b"}}, {"mixed", {"a", 1}}, {"number", 2}, {"none", nullptr}};
    EXPECT_EQ(CodexDriver::codexAnswers(answers), json({{"text", {{"answers", {"a"}}}},
                                                        {"texts", {{"answers", {"a", "b"}}}},
                                                        {"mixed", {{"answers", json::array()}}},
                                                        {"number", {{"answers", json::array()}}},
                                                        {"none", {{"answers", json::array()}}}}));
    EXPECT_EQ(CodexDriver::codexAnswers(json::array()), json::object());
}

// The parser of a reading thread grows for a long line: once the line is read it lets go of
// that growth, so the thread keeps only a modest parser for the rest of the process's life.
TEST(CodexMessagesTest, AHugeLineLeavesNoParserCapacityBehindOnItsThread) {
    const std::string huge = R"({"method":"item/agentMessage/delta","params":{"delta":")" + std::string(4 * 1024 * 1024, 'x') + R"("}})";
    std::size_t kept = 0;
    std::thread reader([&] {
        CodexMessages::scan(R"({"method":"turn/started","params":{}})");
        const std::size_t before = tamzil::testing::liveHeapBytes();
        EXPECT_EQ(CodexMessages::scan(huge).method, "item/agentMessage/delta");
        const std::size_t after = tamzil::testing::liveHeapBytes();
        kept = after > before ? after - before : 0;
        EXPECT_EQ(CodexMessages::scan(R"({"id":3,"result":{}})").kind, CodexMessages::Kind::response);
    });
    reader.join();
    EXPECT_LT(kept, CodexMessages::keptParserCapacity * 2) << "the thread kept " << kept << " bytes after the line";
}

}  // namespace
}  // namespace tamzil::drivers
