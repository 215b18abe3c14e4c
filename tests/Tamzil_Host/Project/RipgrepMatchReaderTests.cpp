// The rg JSON reader: grouping, columns in UTF-16 units, snippets, skipped records and the limit.
#include "Tamzil_Host/Project/RipgrepMatchReader.hpp"
#include "Tamzil_Host/Project/SearchText.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tamzil::project {
namespace {

using Json = nlohmann::json;

std::string matchRecord(const std::string& path, const std::string& line, int lineNumber,
                        std::vector<std::pair<int, int>> submatches) {
    Json record = {{"type", "match"},
                   {"data",
                    {{"path", {{"text", path}}},
                     {"lines", {{"text", line}}},
                     {"line_number", lineNumber},
                     {"absolute_offset", 0},
                     {"submatches", Json::array()}}}};
    for (const auto& [start, end] : submatches)
        record["data"]["submatches"].push_back({{"match", {{"text", "x"}}}, {"start", start}, {"end", end}});
    return record.dump() + "\n";
}

TEST(RipgrepMatchReaderTest, GroupsMatchesByFileInOrderOfFirstAppearance) {
    const std::string output = R"({"type":"begin","data":{"path":{"text":"a"}}})" "\n" +
                               matchRecord("a", "one two\n", 1, {{0, 3}, {4, 7}}) + matchRecord("b", "x\n", 2, {{0, 1}}) +
                               matchRecord("a", "again\n", 5, {{0, 5}}) +
                               R"({"type":"end","data":{}})" "\n" R"({"type":"summary","data":{}})" "\n";
    const auto response = collectRipgrepMatches(output, 1000);
    ASSERT_EQ(response.results_size(), 2);
    EXPECT_EQ(response.results(0).path(), "a");
    ASSERT_EQ(response.results(0).matches_size(), 2);
    EXPECT_EQ(response.results(0).matches(0).ranges_size(), 2);
    EXPECT_EQ(response.results(0).matches(0).ranges(1).source().start_col(), 4u);
    EXPECT_EQ(response.results(0).matches(1).ranges(0).source().start_line(), 4u);
    EXPECT_EQ(response.results(1).path(), "b");
    EXPECT_FALSE(response.truncated());
}

TEST(RipgrepMatchReaderTest, ByteOffsetsBecomeUtf16ColumnsAndLineEndsLeaveTheSnippet) {
    const auto response = collectRipgrepMatches(matchRecord("m", "h\xc3\xa9llo w\xc3\xb6rld\n", 1, {{7, 13}}), 10);
    ASSERT_EQ(response.results_size(), 1);
    const auto& match = response.results(0).matches(0);
    EXPECT_EQ(match.snippet(), "h\xc3\xa9llo w\xc3\xb6rld");
    EXPECT_EQ(match.ranges(0).source().start_col(), 6u);
    EXPECT_EQ(match.ranges(0).source().end_col(), 11u);
    EXPECT_EQ(match.ranges(0).preview().end_col(), 11u);

    const auto crlf = collectRipgrepMatches(matchRecord("m", "abc\r\n", 1, {{0, 1}}), 10);
    EXPECT_EQ(crlf.results(0).matches(0).snippet(), "abc");
    // An offset inside a multi-byte character counts one replacement character.
    EXPECT_EQ(columnOfByteOffset("h\xc3\xa9llo", 2), 2u);
    EXPECT_EQ(columnOfByteOffset("h\xc3\xa9llo", 99), 5u);
    EXPECT_EQ(columnOfByteOffset("h\xc3\xa9llo", -3), 0u);
}

TEST(RipgrepMatchReaderTest, LongLinesKeepOnlyRangesInsideTheSnippet) {
    const std::string line = std::string(1500, 'a') + "\n";
    const auto response = collectRipgrepMatches(matchRecord("f", line, 1, {{10, 20}, {1200, 1210}, {995, 1005}}), 10);
    const auto& match = response.results(0).matches(0);
    EXPECT_EQ(match.snippet().size(), 1000u);
    ASSERT_EQ(match.ranges_size(), 2);
    EXPECT_EQ(match.ranges(1).source().start_col(), 995u);
    EXPECT_EQ(match.ranges(1).source().end_col(), 1000u);
}

TEST(RipgrepMatchReaderTest, UnreadableRecordsAreSkipped) {
    Json noPathText = Json::parse(matchRecord("p", "x\n", 1, {{0, 1}}));
    noPathText["data"]["path"] = {{"bytes", "cA=="}};
    Json noLineText = Json::parse(matchRecord("p", "x\n", 1, {{0, 1}}));
    noLineText["data"]["lines"] = {{"bytes", "eA=="}};
    Json missingEnd = Json::parse(matchRecord("p", "x\n", 1, {{0, 1}}));
    missingEnd["data"]["submatches"][0].erase("end");
    Json noLineNumber = Json::parse(matchRecord("q", "xy\n", 1, {{1, 1}}));
    noLineNumber["data"].erase("line_number");
    const std::string output = "not json\n[1,2]\n" + noPathText.dump() + "\n" + noLineText.dump() + "\n" +
                               missingEnd.dump() + "\n" + matchRecord("e", "\n", 1, {{0, 0}}) + noLineNumber.dump() +
                               "\n" + matchRecord("z", "abc\n", 0, {{0, 1}}) + matchRecord("z", "abc\n", 42, {{0, 1}});
    const auto response = collectRipgrepMatches(output, 10);
    ASSERT_EQ(response.results_size(), 2);
    EXPECT_EQ(response.results(0).path(), "q");
    const auto& empty = response.results(0).matches(0).ranges(0).source();
    EXPECT_EQ(empty.start_line(), 0u);
    EXPECT_EQ(empty.start_col(), 1u);
    EXPECT_EQ(empty.end_col(), 1u);
    EXPECT_EQ(response.results(1).matches(0).ranges(0).source().start_line(), 0u);
    EXPECT_EQ(response.results(1).matches(1).ranges(0).source().start_line(), 41u);
}

TEST(RipgrepMatchReaderTest, TruncatedOnlyWhenAMatchWasLeftOut) {
    std::string five;
    for (int line = 1; line <= 5; ++line) five += matchRecord("f", "hit\n", line, {{0, 3}});
    const auto limited = collectRipgrepMatches(five, 2);
    EXPECT_EQ(limited.results(0).matches_size(), 2);
    EXPECT_TRUE(limited.truncated());
    const auto exact = collectRipgrepMatches(matchRecord("f", "hit\n", 1, {{0, 3}}) + matchRecord("f", "hit\n", 2, {{0, 3}}) +
                                                 R"({"type":"summary"})" "\n",
                                             2);
    EXPECT_EQ(exact.results(0).matches_size(), 2);
    EXPECT_FALSE(exact.truncated());
    EXPECT_EQ(collectRipgrepMatches("", 3).results_size(), 0);
}

// The reply stops before its encoding would pass the byte budget, counted
// exactly: files revisited, paths and snippets of every size.
TEST(RipgrepMatchReaderTest, TheReplyStopsTruncatedWithinItsByteBudget) {
    std::string output;
    for (int line = 1; line <= 60; ++line)
        output += matchRecord(line % 3 == 0 ? "b" : std::string(line % 5 * 60, 'a'), std::string(line * 7, 'x') + "\n", line * 40,
                              {{0, 1}});
    const auto whole = collectRipgrepMatches(output, 1000);
    ASSERT_FALSE(whole.truncated());
    const std::size_t wholeBytes = whole.ByteSizeLong();
    // Every budget near the whole reply, every seventh further down.
    for (std::size_t budget = wholeBytes - 700; budget <= wholeBytes + 3; budget += budget + 8 < wholeBytes ? 7 : 1) {
        const auto response = collectRipgrepMatches(output, 1000, SearchReplyBudget(budget));
        const std::size_t bytes = response.ByteSizeLong();
        ASSERT_LE(bytes, budget) << budget;
        ASSERT_EQ(response.truncated(), budget < wholeBytes + 2) << budget;
        // The count is exact: a budget just above the reply's real size admits the same matches.
        const auto larger = collectRipgrepMatches(output, 1000, SearchReplyBudget(bytes + (response.truncated() ? 1 : 3)));
        int matches = 0, largerMatches = 0;
        for (const auto& file : response.results()) matches += file.matches_size();
        for (const auto& file : larger.results()) largerMatches += file.matches_size();
        ASSERT_EQ(largerMatches, matches) << budget;
    }
}

// The fast reading and the reference reading must agree on every line, also
// on numbers and keys rg never writes.
TEST(RipgrepMatchReaderTest, UnusualNumbersAndRepeatedKeysReadAsTheReferenceParserReadsThem) {
    const std::string head = R"({"type":"match","data":{"path":{"text":"p"},"lines":{"text":"abcdef\n"},)";
    struct Case {
        std::string body;
        std::string expected;  // "line:start-end" of the one range, or "" for no match
    } cases[] = {
        {R"("line_number":3,"line_number":5,"submatches":[{"start":1,"end":2}]}})", "4:1-2"},
        {R"("line_number":7.0,"submatches":[{"start":1,"end":2}]}})", "0:1-2"},
        {R"("line_number":2,"submatches":[{"start":-0,"end":2}]}})", "1:0-2"},
        {R"("line_number":2,"submatches":[{"start":1e0,"end":2}]}})", ""},
        {R"("line_number":99999999999999999999999,"submatches":[{"start":1,"end":2}]}})", "0:1-2"},
        {R"("line_number":18446744073709551615,"submatches":[{"start":1,"end":18446744073709551615}]}})",
         "4294967295:1-6"},
        {R"("line_number":2,"submatches":[{"start":1,"end":2},7]}})", "1:1-2"},
        {R"("line_number":2,"submatches":[{"start":1,"end":2}]}} trailing)", ""},
    };
    for (const auto& [body, expected] : cases) {
        const auto response = collectRipgrepMatches(head + body + "\n", 10);
        std::string found;
        if (response.results_size() == 1) {
            const auto& source = response.results(0).matches(0).ranges(0).source();
            found = std::to_string(source.start_line()) + ":" + std::to_string(source.start_col()) + "-" +
                    std::to_string(source.end_col());
        }
        EXPECT_EQ(found, expected) << body;
    }
}

// The reply is written in its encoded form as lines come: it must be the bytes
// protobuf's own encoder gives for the same message, multi-byte numbers, zero
// fields, an empty path, a revisited file and the truncated flag included.
TEST(RipgrepMatchReaderTest, TheEncodedReplyIsTheMessagesOwnEncoding) {
    const std::string wide(1500, 'w');
    const std::string output = matchRecord("a", "one two\n", 1, {{0, 3}, {4, 7}}) + matchRecord("", "x\n", 2, {{0, 1}}) +
                               matchRecord("a", std::string(200, 'x') + "\n", 300, {{150, 160}, {5, 5}, {199, 400}}) +
                               matchRecord("a", wide + "\n", 70000, {{995, 1005}, {1200, 1210}}) +
                               matchRecord("b", "late\n", 3, {{0, 4}});
    v1::search::SearchResponse expected;
    auto addMatch = [](v1::search::FileMatch& file, const std::string& snippet, std::uint32_t line,
                       std::vector<std::pair<std::uint32_t, std::uint32_t>> columns) {
        auto& match = *file.add_matches();
        match.set_snippet(snippet);
        for (const auto& [start, end] : columns) setLineRanges(*match.add_ranges(), line, start, end);
    };
    auto& a = *expected.add_results();
    a.set_path("a");
    addMatch(a, "one two", 0, {{0, 3}, {4, 7}});
    addMatch(*expected.add_results(), "x", 1, {{0, 1}});
    addMatch(a, std::string(200, 'x'), 299, {{150, 160}, {5, 5}, {199, 200}});
    addMatch(a, std::string(1000, 'w'), 69999, {{995, 1000}});
    expected.set_truncated(true);

    RipgrepMatchReader reader(4);
    std::size_t position = 0;
    while (position < output.size()) {
        const std::size_t newline = output.find('\n', position);
        reader.readLine(std::string_view(output).substr(position, newline - position));
        position = newline + 1;
    }
    EXPECT_EQ(reader.fileCount(), 2u);
    EXPECT_EQ(reader.takeEncodedResponse(), expected.SerializeAsString());
    EXPECT_EQ(RipgrepMatchReader(3).takeEncodedResponse(), "");
}

TEST(RipgrepMatchReaderTest, LineByLineReadingStopsOnceTheAnswerIsComplete) {
    RipgrepMatchReader reader(2);
    for (int line = 1; line <= 2; ++line) reader.readLine(matchRecord("f", "hit\n", line, {{0, 3}}));
    EXPECT_FALSE(reader.complete());
    reader.readLine(R"({"type":"summary"})");
    EXPECT_FALSE(reader.complete());
    reader.readLine(matchRecord("g", "hit\n", 3, {{0, 3}}));
    EXPECT_TRUE(reader.complete());
    reader.readLine(matchRecord("h", "hit\n", 4, {{0, 3}}));
    const auto response = reader.takeResponse();
    ASSERT_EQ(response.results_size(), 1);
    EXPECT_EQ(response.results(0).matches_size(), 2);
    EXPECT_TRUE(response.truncated());
}

}  // namespace
}  // namespace tamzil::project
