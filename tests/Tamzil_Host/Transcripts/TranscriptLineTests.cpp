// Tests of line decoding, timestamps, usage records, the activity reducer and file parsing.
#include "Tamzil_Host/Transcripts/TranscriptActivityReducer.hpp"
#include "Tamzil_Host/Transcripts/TranscriptFileParser.hpp"
#include "Tamzil_Host/Transcripts/TranscriptLineModels.hpp"
#include "Tamzil_Host/Transcripts/TranscriptTimestamp.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageRecords.hpp"
#include "tests/Tamzil_Host/Transcripts/TranscriptFixtures.hpp"
#include "Platform/Files/WorkspaceFileReader.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tamzil::transcripts {
namespace {

using nlohmann::json;
using testing::TemporaryDirectory;

constexpr std::uint64_t farDeadline = std::numeric_limits<std::uint64_t>::max();

TEST(TranscriptLineDecoding, StrictFieldsFailTheLineAndLenientOnesOnlyEmpty) {
    TranscriptLineDecoder decoder;
    struct Case {
        const char* line;
        bool claude, activity;
    } cases[] = {
        {R"({"type":"assistant","message":{"model":"m","content":"plain text","usage":{"input_tokens":1}}})", true, true},
        {R"({"type":"assistant","message":{"usage":{"input_tokens":"1"}}})", false, false},
        {R"({"type":"assistant","message":"text"})", false, false},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":"no"}]}})", true, true},
        {R"({"type":"user","toolUseResult":"Error: failed"})", true, true},
        {R"({"timestamp":12,"type":"assistant"})", false, false},
        {R"({"type":null,"sessionID":"x","unknown":[1,2]})", true, true},
        {R"([1,2])", false, false},
        {R"({"type":"assistant","costUSD":"0.1"})", false, false},
        {R"({"type":"assistant","message":{"usage":{"output_tokens":1.5}}})", false, false},
        {R"({"type":"assistant","message":{"usage":{"output_tokens":2e3}}})", true, true},
        {R"({"type":"assistant","message":{"usage":{"output_tokens":9223372036854775808}}})", false, false},
        {"not json \"usage\"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoder.claudeLine(c.line).has_value(), c.claude) << c.line;
        EXPECT_EQ(decoder.claudeActivityLine(c.line).has_value(), c.activity) << c.line;
    }
    auto line = decoder.claudeActivityLine(R"({"type":"user","sessionID":"x","message":{"content":[{"type":"tool_result","is_error":"no"}]},"toolUseResult":"oops"})");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->content.empty());
    EXPECT_FALSE(line->toolUseResult);
    EXPECT_FALSE(line->sessionID);
    auto patch = decoder.claudeActivityLine(R"({"toolUseResult":{"type":["x"],"content":"a\nb","structuredPatch":[{"lines":[1]}]}})");
    ASSERT_TRUE(patch && patch->toolUseResult);
    EXPECT_FALSE(patch->toolUseResult->type);
    EXPECT_EQ(patch->toolUseResult->content, "a\nb");
    EXPECT_FALSE(patch->toolUseResult->structuredPatch);
}

TEST(TranscriptLineDecoding, CodexPayloadIsStrict) {
    TranscriptLineDecoder decoder;
    EXPECT_FALSE(decoder.codexLine(R"({"type":"response_item","payload":{"type":"local_shell_call","exit_code":1.5}})"));
    EXPECT_FALSE(decoder.codexLine(R"({"timestamp":5,"payload":{}})"));
    EXPECT_FALSE(decoder.codexLine(R"({"payload":{"changes":{"a.txt":"text"}}})"));
    auto line = decoder.codexLine(R"({"type":"event_msg","payload":{"type":"patch_apply_end","success":true,"changes":{"a":{"type":"add","content":"x\n"}}}})");
    ASSERT_TRUE(line && line->payload && line->payload->changes);
    EXPECT_EQ(line->payload->changes->size(), 1u);
    EXPECT_EQ(line->payload->changes->front().first, "a");
}

TEST(TranscriptPrehashedText, EqualTextsHashAlikeAndCaseMatters) {
    EXPECT_EQ(TranscriptPrehashedText("Model"), TranscriptPrehashedText("Model"));
    EXPECT_EQ(TranscriptPrehashedText("Model").cachedHash(), TranscriptPrehashedText("Model").cachedHash());
    EXPECT_FALSE(TranscriptPrehashedText("Model") == TranscriptPrehashedText("model"));
}

TEST(TranscriptTimestamps, FastPathTable) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.500Z", -500},
        {"2025-03-01T12:34:56.789Z", 1740832496789},
        {"2025-03-01T12:34:56Z", 1740832496000},
        {"2025-03-01T14:34:56.7+02:00", 1740832496700},
        {"2025-03-01T12:34:56.789999Z", 1740832496789},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2025-03-01T12:34:56.Z", std::nullopt},
        {"2025-03-01T12:34:56.123", std::nullopt},
        {"0000-03-01T12:34:56Z", std::nullopt},
        {"2025-13-01T12:34:56Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T12:34:60Z", std::nullopt},
        {"2025-03-01T12:34:56+0200", std::nullopt},
        {"2025-03-01T12:34:56z", std::nullopt},
        {"2025-03-01T12:34:56Z ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseTimestampMs(c.text), c.ms) << c.text;
}

TEST(TranscriptTimestamps, PlatformParsersTakeWhatTheFastPathRefuses) {
    TranscriptIsoDateParser fractional(true), plain(false);
    // A leap second is refused by the fast path but read by the platform parser as the next second.
    EXPECT_EQ(parseTranscriptTimestamp("2025-03-01T12:34:56.25+02:00", fractional, plain), 1740825296250);
    EXPECT_FALSE(parseTranscriptTimestamp("yesterday", fractional, plain));
}

TEST(TranscriptUsageRecords, ClaudeRecordRules) {
    TranscriptLineDecoder decoder;
    TranscriptIsoDateParser fractional(true), plain(false);
    auto make = [&](const std::string& text) {
        auto line = decoder.claudeLine(text);
        return line ? makeClaudeUsageRecord(*line, fractional, plain) : std::nullopt;
    };
    testing::ClaudeTurn turn{"2025-01-01T00:00:00Z", "claude-opus", "msg_1", "", "s", -5, 10, 0, 3};
    auto record = make(testing::claudeAssistantLine(turn));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dedupeIdentity->value(), "msg_1:");
    EXPECT_EQ(record->totals, (TranscriptTokenTotals{0, 10, 0, 3, 0}));
    turn.messageId = "";
    turn.requestId = "req";
    EXPECT_EQ(make(testing::claudeAssistantLine(turn))->dedupeIdentity->value(), ":req");
    turn.requestId = "";
    EXPECT_FALSE(make(testing::claudeAssistantLine(turn))->dedupeIdentity);
    turn.model = std::string(512, 'm');
    EXPECT_TRUE(make(testing::claudeAssistantLine(turn)));
    turn.model = std::string(513, 'm');
    EXPECT_FALSE(make(testing::claudeAssistantLine(turn)));

    json line = json::parse(testing::claudeAssistantLine({"2025-01-01T00:00:00Z"}));
    line["costUSD"] = -0.5;
    EXPECT_FALSE(make(line.dump())->reportedCostUSD);
    line["costUSD"] = 0;
    EXPECT_EQ(make(line.dump())->reportedCostUSD, 0.0);
    line["type"] = "user";
    EXPECT_FALSE(make(line.dump()));
}

TEST(TranscriptUsageRecords, CodexSignaturesStateAndCounts) {
    TranscriptLineDecoder decoder;
    TranscriptIsoDateParser fractional(true), plain(false);
    TranscriptCodexState state;
    auto feed = [&](const std::string& text) { return makeCodexUsageRecord(*decoder.codexLine(text), state, fractional, plain); };
    const std::string t = "2025-01-01T00:00:00Z";
    const std::string a = testing::codexTokenCount(t, 100, 30, 10), b = testing::codexTokenCount(t, 200, 0, 10);
    EXPECT_FALSE(feed(a));  // no model yet: the signature stays unset
    EXPECT_FALSE(feed(testing::codexTurnContext(t, "gpt-5")));
    EXPECT_TRUE(feed(a));
    EXPECT_FALSE(feed(a));
    EXPECT_FALSE(feed(testing::codexSessionMeta(t, "s-1")));
    EXPECT_FALSE(feed(a));
    EXPECT_TRUE(feed(b));
    auto again = feed(a);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sessionKey->value(), "s-1");
    EXPECT_EQ(again->totals, (TranscriptTokenTotals{70, 30, 0, 10, 0}));

    auto counts = [&](json usage) {
        return makeCodexUsageRecord(
            *decoder.codexLine(json{{"timestamp", t}, {"payload", {{"type", "token_count"}, {"info", {{"last_token_usage", usage}}}}}}.dump()),
            state, fractional, plain);
    };
    EXPECT_EQ(counts({{"input_tokens", 100}, {"cached_input_tokens", 150}})->totals.uncachedInputTokens, 0);
    auto mixed = counts({{"input_tokens", 100}, {"cached_input_tokens", 30}, {"cache_write_input_tokens", 20},
                         {"output_tokens", 30}, {"reasoning_output_tokens", 50}});
    EXPECT_EQ(mixed->totals, (TranscriptTokenTotals{50, 30, 20, 30, 30}));
    EXPECT_FALSE(counts({{"input_tokens", 0}}));
    EXPECT_FALSE(counts({{"input_tokens", 0}}));  // still a repeat of the zero event
    TranscriptCodexState both;
    makeCodexUsageRecord(*decoder.codexLine(R"({"type":"session_meta","payload":{"id":"a","session_id":"b"}})"), both, fractional, plain);
    EXPECT_EQ(both.sessionID, "a");
}

TEST(TranscriptActivityReducer, ClaudeCallsResultsAndEdits) {
    TranscriptLineDecoder decoder;
    TranscriptActivityReducer reducer(TranscriptUsageProvider::claude);
    auto feed = [&](const std::string& text, std::optional<std::int64_t> at) { reducer.consumeClaudeLine(*decoder.claudeActivityLine(text), at); };
    const json patch{{"structuredPatch", json::array({{{"lines", {"+a", "+b", "-c", " d", ""}}}})}};
    feed(testing::claudeToolUseLine("t", "call-1", "Edit"), 1000);
    feed(testing::claudeToolResultLine("t", "call-1", patch), 2000);
    feed(testing::claudeToolUseLine("t", "call-2", "Edit"), 3000);
    feed(testing::claudeToolResultLine("t", "call-2", patch, true), 4000);
    feed(testing::claudeToolUseLine("t", "call-3", "Write"), 5000);
    feed(testing::claudeToolResultLine("t", "call-3", {{"type", "create"}, {"content", "one\ntwo"}, {"structuredPatch", json::array()}}), 6000);
    feed(testing::claudeToolUseLine("t", "call-4", "Write"), 7000);
    feed(testing::claudeToolResultLine("t", "call-4", {{"type", "create"}, {"content", "x"}}), 8000);
    feed(testing::claudeToolResultLine("t", "never-called", nullptr), 9000);
    feed(testing::claudeToolResultLine("t", "call-1", nullptr), 9000);  // closed already: silent
    feed(testing::claudeToolUseLine("t", "call-5", "Bash"), std::nullopt);
    feed(testing::claudeToolUseLine("t", "call-6", " Bash\n", "session-a"), 10000);
    feed(testing::claudeToolUseLine("t", "call-6", "Bash", "session-b"), 11000);
    feed(testing::claudeToolUseLine("t", "call-6", "BASH", "session-b"), 12000);
    reducer.finish();

    const auto& tools = reducer.toolRecords();
    ASSERT_EQ(tools.size(), 6u);
    EXPECT_EQ(tools[0].toolKey.value(), "edit");
    EXPECT_EQ(tools[0].outcome, TranscriptToolOutcome::resolved);
    EXPECT_EQ(tools[0].timestampMs, 1000);
    EXPECT_EQ(tools[1].outcome, TranscriptToolOutcome::error);
    int incompleteShell = 0;
    for (std::size_t i = 4; i < 6; ++i) {
        EXPECT_EQ(tools[i].outcome, TranscriptToolOutcome::incomplete);
        incompleteShell += tools[i].toolKey.value() == "shell";
    }
    EXPECT_EQ(incompleteShell, 2);
    const auto& changes = reducer.codeChangeRecords();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0], (TranscriptCodeChangeRecord{TranscriptUsageProvider::claude, 2000, TranscriptPrehashedText("claude-sonnet-4"), 2, 1, true}));
    EXPECT_EQ(changes[1].linesAdded, 2);
    EXPECT_FALSE(changes[2].measured);
    // never-called result, call without timestamp, edit without a structured patch
    EXPECT_EQ(reducer.issues(), 3);
}

TEST(TranscriptActivityReducer, CodexCallsOutcomesPatchesAndTheCap) {
    TranscriptLineDecoder decoder;
    TranscriptActivityReducer reducer(TranscriptUsageProvider::codex);
    auto item = [&](const json& payload, std::optional<std::int64_t> at = 1000) {
        reducer.consumeCodexLine(*decoder.codexLine(testing::codexItem("t", payload)), at);
    };
    reducer.consumeCodexLine(*decoder.codexLine(testing::codexTurnContext("t", "gpt-5")), 1);
    item({{"type", "function_call"}, {"call_id", "c1"}, {"name", "shell"}});
    item({{"type", "function_call_output"}, {"call_id", "c1"}, {"status", "DeClined"}}, std::nullopt);
    item({{"type", "local_shell_call"}, {"call_id", "c2"}, {"status", "completed"}});
    item({{"type", "local_shell_call"}, {"call_id", "c3"}, {"exit_code", 2}});
    item({{"type", "web_search_call"}});
    const std::string diff = "--- a/f\n+++ b/f\n@@ -1 +1,2 @@\n-old\n+new\n+more\n";
    item({{"type", "patch_apply_end"}, {"success", true},
          {"changes", {{"new.txt", {{"type", "add"}, {"content", "1\n2\n3\n"}}}, {"f", {{"type", "update"}, {"unified_diff", diff}}}}}});
    item({{"type", "patch_apply_end"}, {"success", false}, {"changes", {{"x", {{"type", "add"}, {"content", "1"}}}}}});
    item({{"type", "patch_apply_end"}, {"success", true}});
    ASSERT_EQ(reducer.toolRecords().size(), 3u);
    EXPECT_EQ(reducer.toolRecords()[0].outcome, TranscriptToolOutcome::denied);
    EXPECT_EQ(reducer.toolRecords()[1].toolKey.value(), "shell");
    EXPECT_EQ(reducer.toolRecords()[1].outcome, TranscriptToolOutcome::resolved);
    EXPECT_EQ(reducer.toolRecords()[2].outcome, TranscriptToolOutcome::error);
    ASSERT_EQ(reducer.codeChangeRecords().size(), 3u);
    std::set<std::pair<std::int64_t, std::int64_t>> measured;
    for (const auto& change : reducer.codeChangeRecords())
        if (change.measured) measured.insert({change.linesAdded, change.linesDeleted});
    EXPECT_EQ(measured, (std::set<std::pair<std::int64_t, std::int64_t>>{{3, 0}, {2, 1}}));
    EXPECT_EQ(reducer.issues(), 2);  // the web search without an id, the patch without changes

    TranscriptActivityReducer full(TranscriptUsageProvider::codex);
    TranscriptCodexLine call = *decoder.codexLine(testing::codexItem("t", {{"type", "function_call"}, {"call_id", "0"}, {"name", "x"}}));
    for (int i = 0; i < 100'000; ++i) {
        call.payload->callID = std::to_string(i);
        full.consumeCodexLine(call, 1);
    }
    call.payload->callID = "over";
    full.consumeCodexLine(call, 1);
    EXPECT_EQ(full.issues(), 1);
    full.consumeCodexLine(*decoder.codexLine(testing::codexItem("t", {{"type", "local_shell_call"}, {"call_id", "over-2"}})), 1);
    EXPECT_EQ(full.issues(), 2);  // an immediate call at the cap counts once
    EXPECT_EQ(full.pendingCalls(), 100'000u);
}

TEST(TranscriptActivityReducer, ToolNameVocabulary) {
    EXPECT_EQ(TranscriptActivityReducer::normalizeClaudeTool(" Bash \n"), "shell");
    EXPECT_EQ(TranscriptActivityReducer::normalizeClaudeTool("BASH"), "bash");
    EXPECT_EQ(TranscriptActivityReducer::normalizeClaudeTool("MyTool"), "mytool");
    EXPECT_EQ(TranscriptActivityReducer::normalizeClaudeTool("  "), "unknown");
    EXPECT_EQ(TranscriptActivityReducer::normalizeCodexTool("Apply_Patch"), "edit");
    EXPECT_EQ(TranscriptActivityReducer::normalizeCodexTool(""), "unknown");
    EXPECT_EQ(TranscriptActivityReducer::countLines("a\nb"), 2);
    EXPECT_EQ(TranscriptActivityReducer::countLines("a\nb\n"), 2);
}

TEST(TranscriptFileParsing, LinesCountsDeduplicationAndActivity) {
    TemporaryDirectory folder;
    const auto crlf = folder.path() / "crlf.jsonl";
    const std::string usage = testing::claudeAssistantLine({"2025-01-01T00:00:00Z", "claude-sonnet-4", "m1", "r1"});
    testing::writeLines(crlf, {usage + "\r", "", "\"usage\" but not json\r", "not json and no pattern",
                      testing::claudeAssistantLine({"2025-01-01T00:00:01Z", "claude-sonnet-4", "m1", "r1"}),
                      testing::claudeAssistantLine({"2025-01-01T00:00:02Z"}), testing::claudeAssistantLine({"2025-01-01T00:00:03Z"}),
                      testing::claudeToolUseLine("2025-01-01T00:00:04Z", "call-1", "Read")},
               false);
    auto plain = parseTranscriptFile({crlf.string(), TranscriptUsageProvider::claude, 0, 0}, false, farDeadline);
    EXPECT_EQ(plain.records.size(), 3u);
    EXPECT_EQ(plain.malformedRecords, 1);
    EXPECT_EQ(plain.activityIssues, 0);
    EXPECT_TRUE(plain.toolRecords.empty());
    EXPECT_FALSE(plain.activityParsed);
    auto activity = parseTranscriptFile({crlf.string(), TranscriptUsageProvider::claude, 0, 0}, true, farDeadline);
    EXPECT_EQ(activity.records.size(), 3u);
    EXPECT_EQ(activity.malformedRecords, 1);
    EXPECT_EQ(activity.activityIssues, 1);
    ASSERT_EQ(activity.toolRecords.size(), 1u);
    EXPECT_EQ(activity.toolRecords[0].outcome, TranscriptToolOutcome::incomplete);

    const auto empty = folder.path() / "empty.jsonl";
    testing::writeLines(empty, {});
    auto none = parseTranscriptFile({empty.string(), TranscriptUsageProvider::codex, 0, 0}, true, farDeadline);
    EXPECT_TRUE(none.records.empty());
    EXPECT_TRUE(none.activityParsed);
    EXPECT_THROW(parseTranscriptFile({empty.string(), TranscriptUsageProvider::codex, 0, 0}, true, 0), TranscriptParseDeadlineExceeded);
    EXPECT_THROW(parseTranscriptFile({(folder.path() / "gone.jsonl").string(), TranscriptUsageProvider::codex, 0, 0}, true, farDeadline),
                 std::system_error);
}

TEST(TranscriptFileParsing, ParsesOnOneThreadKeepOnlyTheirOwnRecords) {
    TemporaryDirectory folder;
    auto turn = [](const std::string& timestamp) {
        testing::ClaudeTurn made;
        made.timestamp = timestamp;
        made.messageId = "m1";
        made.requestId = "r1";
        return testing::claudeAssistantLine(made);
    };
    const auto first = folder.path() / "first.jsonl";
    const auto second = folder.path() / "second.jsonl";
    testing::writeLines(first, {testing::claudeToolUseLine("2025-01-01T00:00:00Z", "call-1", "Read"),
                                testing::claudeToolResultLine("2025-01-01T00:00:01Z", "call-1", json::object()),
                                turn("2025-01-01T00:00:02Z"),
                                testing::claudeToolUseLine("2025-01-01T00:00:03Z", "call-2", "Bash")});
    testing::writeLines(second, {turn("2025-01-01T00:00:04Z")});
    for (bool activity : {true, false, true}) {
        SCOPED_TRACE(activity);
        const auto one = parseTranscriptFile({first.string(), TranscriptUsageProvider::claude, 0, 0}, activity, farDeadline);
        ASSERT_EQ(one.records.size(), 1u);
        EXPECT_EQ(one.records[0].timestampMs, 1735689602000);
        ASSERT_EQ(one.toolRecords.size(), activity ? 2u : 0u);
        const auto two = parseTranscriptFile({second.string(), TranscriptUsageProvider::claude, 0, 0}, activity, farDeadline);
        ASSERT_EQ(two.records.size(), 1u);  // the same identity in another file is not a duplicate
        EXPECT_EQ(two.records[0].timestampMs, 1735689604000);
        EXPECT_TRUE(two.toolRecords.empty());
    }
}

TEST(TranscriptFileParsing, OnlyLinesWithAMarkerAreDecoded) {
    // None of these lines is JSON: each one decoded counts as malformed, each one skipped does not.
    struct Case {
        const char* line;
        TranscriptUsageProvider provider;
        bool usageOnly, withActivity;
    } cases[] = {
        {R"("usage")", TranscriptUsageProvider::claude, true, true},
        {R"(x "usage" y)", TranscriptUsageProvider::claude, true, true},
        {R"("usage )", TranscriptUsageProvider::claude, false, false},
        {R"(usage")", TranscriptUsageProvider::claude, false, false},
        {R"(x "tool_use")", TranscriptUsageProvider::claude, false, true},
        {R"("tool_use_id" "tool_result)", TranscriptUsageProvider::claude, false, false},
        {R"(""tool_result"")", TranscriptUsageProvider::claude, false, true},
        {R"("token_count")", TranscriptUsageProvider::codex, true, true},
        {R"(a"turn_context"b)", TranscriptUsageProvider::codex, true, true},
        {R"("session_meta)", TranscriptUsageProvider::codex, false, false},
        {R"(_call")", TranscriptUsageProvider::codex, false, true},
        {R"(call")", TranscriptUsageProvider::codex, false, false},
        {R"("function_call_id" x)", TranscriptUsageProvider::codex, false, false},
        {R"("function_call_output" x)", TranscriptUsageProvider::codex, false, true},
        {R"(x_output")", TranscriptUsageProvider::codex, false, true},
        {R"("patch_apply_end")", TranscriptUsageProvider::codex, false, true},
        {R"("usage" "tool_use")", TranscriptUsageProvider::codex, false, false},
    };
    TemporaryDirectory folder;
    const auto file = folder.path() / "lines.jsonl";
    for (const auto& c : cases) {
        testing::writeLines(file, {c.line});
        for (bool activity : {false, true})
            EXPECT_EQ(parseTranscriptFile({file.string(), c.provider, 0, 0}, activity, farDeadline).malformedRecords,
                      (activity ? c.withActivity : c.usageOnly) ? 1 : 0)
                << c.line << (activity ? " with activity" : "");
    }
}

TEST(TranscriptFileParsing, TheDeadlineStopsAfterTheChunkItPassedIn) {
    TemporaryDirectory folder;
    const auto big = folder.path() / "big.jsonl";
    const std::string filler = json{{"type", "user"}, {"text", std::string(4000, 'x')}}.dump();
    testing::writeLines(big, std::vector<std::string>(1300, filler));  // about 5 MiB
    const std::uint64_t deadline = monotonicNowNs() + 500'000'000;
    std::size_t bytes = 0;
    std::int64_t read = 0;
    EXPECT_THROW(readTranscriptLines(big.string(), deadline,
                                     [&](std::string_view line) {
                                         bytes += line.size() + 1;
                                         // Let the deadline pass while the second chunk is handled.
                                         if (bytes > transcriptReadChunkBytes)
                                             while (monotonicNowNs() < deadline) {
                                             }
                                     },
                                     &read),
                 TranscriptParseDeadlineExceeded);
    EXPECT_EQ(read, 2 * static_cast<std::int64_t>(transcriptReadChunkBytes));
    EXPECT_LT(bytes, 2 * transcriptReadChunkBytes + 1);
}

// The file's reads wait on a mount until the deadline has passed: the cut comes after the
// first chunk, whose record is kept. (A FIFO once stood in for the slow disk; pipes are refused now.)
TEST(TranscriptFileParsing, AFileCutByTheDeadlineKeepsTheRecordsReadBeforeIt) {
    if (!testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    testing::FuseMirror mirror;
    const std::string filler = json{{"type", "user"}, {"text", std::string(4000, 'x')}}.dump();
    std::vector<std::string> lines{testing::claudeAssistantLine({"2025-01-01T00:00:00Z", "m", "a", "r"})};
    lines.insert(lines.end(), 600, filler);  // past the first chunk
    lines.push_back(testing::claudeAssistantLine({"2025-01-01T00:00:01Z", "m", "b", "r"}));
    testing::writeLines(mirror.backing() / "live.jsonl", lines);
    mirror.hang("read", "/live.jsonl");
    const std::uint64_t deadline = monotonicNowNs() + 5'000'000'000;
    auto parsed = std::async(std::launch::async, [&] {
        return parseTranscriptFile({(mirror.root() / "live.jsonl").string(), TranscriptUsageProvider::claude, 0, 0}, true,
                                   deadline);
    });
    ASSERT_TRUE(mirror.waitUntilBlocked(1));
    while (monotonicNowNs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mirror.release();
    try {
        parsed.get();
        ADD_FAILURE() << "the deadline was not reported";
    } catch (const TranscriptParseDeadlineExceeded& cut) {
        ASSERT_TRUE(cut.partial());
        EXPECT_EQ(cut.partial()->records.size(), 1u);
        EXPECT_GT(cut.bytesRead(), 0);
    }
}

// A FIFO, a link to a device and a file of one endless line are read without waiting and
// without holding more than a line's cap: the first two are refused, the third gives no line.
TEST(TranscriptFileParsing, PipesDevicesAndEndlessLinesNeitherHoldNorFlood) {
    TemporaryDirectory folder;
    const auto pipe = folder.path() / "pipe.jsonl";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto device = folder.path() / "zero.jsonl";
    std::filesystem::create_symlink("/dev/zero", device);
    for (const auto& path : {pipe, device}) {
        // On a thread of its own, let go if it never ends: a read held by the file fails the case, not the suite.
        auto ended = std::make_shared<std::promise<void>>();
        auto outcome = ended->get_future();
        std::thread([ended, file = path.string()] {
            try {
                parseTranscriptFile({file, TranscriptUsageProvider::claude, 0, 0}, true, farDeadline);
                ended->set_value();
            } catch (...) {
                ended->set_exception(std::current_exception());
            }
        }).detach();
        if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << path << " held the read";
            const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            continue;
        }
        EXPECT_THROW(outcome.get(), platform::WorkspaceFileReader::NotRegularFile) << path;
    }

    const auto endless = folder.path() / "endless.jsonl";
    {
        std::ofstream out(endless, std::ios::binary);
        const std::string chunk(1 << 20, 'x');
        for (std::size_t written = 0; written <= transcriptLineLimitBytes; written += chunk.size()) out << chunk;
        out << "\n" << testing::claudeAssistantLine({"2025-01-01T00:00:00Z", "m", "a", "r"}) << "\n";
    }
    std::vector<std::size_t> seen;
    readTranscriptLines(endless.string(), farDeadline, [&](std::string_view line) { seen.push_back(line.size()); });
    ASSERT_EQ(seen.size(), 1u);  // the line after the endless one
    EXPECT_LT(seen[0], 1000u);

    // A long line is measured where its line feed is found, also when most of it was carried
    // over from earlier chunks: one byte past the limit is passed over, the limit itself kept.
    for (const std::size_t lineBytes : {transcriptLineLimitBytes + 1, transcriptLineLimitBytes + 4096, transcriptLineLimitBytes}) {
        SCOPED_TRACE(lineBytes);
        const auto nearLimit = folder.path() / "near-limit.jsonl";
        {
            std::ofstream out(nearLimit, std::ios::binary | std::ios::trunc);
            out << std::string(lineBytes, 'x') << "\nshort\n";
        }
        std::vector<std::size_t> lengths;
        readTranscriptLines(nearLimit.string(), farDeadline, [&](std::string_view line) { lengths.push_back(line.size()); });
        const std::vector<std::size_t> expected = lineBytes > transcriptLineLimitBytes ? std::vector<std::size_t>{5}
                                                                                        : std::vector<std::size_t>{lineBytes, 5};
        EXPECT_EQ(lengths, expected);
    }
}

}  // namespace
}  // namespace tamzil::transcripts
