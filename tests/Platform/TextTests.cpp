// Tests of the shared text helpers: bounded JSON parsing and UTF-8 repair.
#include "Platform/SystemLog/StandardOutputLine.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/LogLineText.hpp"
#include "Platform/Text/UnicodeText.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using tamzil::platform::BoundedJson;
using tamzil::platform::UnicodeText;

std::string nestedArrays(int levels) { return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']'); }

TEST(BoundedJson, SixtyFourLevelsParseAndDeeperFailsCleanly) {
    EXPECT_TRUE(BoundedJson::parse(nestedArrays(64)));
    EXPECT_FALSE(BoundedJson::parse(nestedArrays(65)));
    // Objects and arrays count alike; brackets inside strings do not count.
    std::string mixed = "{\"s\":\"[[[[\",\"a\":" + nestedArrays(63) + "}";
    EXPECT_TRUE(BoundedJson::parse(mixed));
    EXPECT_FALSE(BoundedJson::parse("{\"a\":" + nestedArrays(64) + "}"));
    // Far deeper input fails without building it.
    EXPECT_FALSE(BoundedJson::parse(nestedArrays(200'000)));
    EXPECT_FALSE(BoundedJson::parse("{\"a\":"));
    EXPECT_EQ(BoundedJson::parse(R"({"a":[1,{"b":null}]})")->at("a").at(1).at("b"), nullptr);
}

TEST(UnicodeText, IllFormedSequencesBecomeReplacementCharacters) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + replacement + "b"},
        {"\xC3(", replacement + "("},
        {"x\xE2\x82", "x" + replacement},
        {"\xED\xA0\x80", replacement + replacement + replacement},  // a surrogate is never UTF-8
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(UnicodeText::replacingIllFormedSequences(input), expected);
        EXPECT_TRUE(UnicodeText::isValidUtf8(UnicodeText::replacingIllFormedSequences(input)));
    }
}

TEST(UnicodeText, ValidityHoldsWhereverASequenceFallsAgainstTheWordsScanned) {
    const std::vector<std::pair<std::string, bool>> sequences = {
        {"\xC3\xA9", true}, {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
        {"\xC3", false},     {"\xC0\xAF", false},     {"\xED\xA0\x80", false},     {"\xF4\x90\x80\x80", false},
    };
    for (const auto& [sequence, valid] : sequences)
        for (std::size_t before = 0; before <= 17; ++before)
            for (const std::size_t after : {0, 1, 7, 8, 9}) {
                const std::string text = std::string(before, 'a') + sequence + std::string(after, 'b');
                EXPECT_EQ(UnicodeText::isValidUtf8(text), valid) << before << " + " << sequence.size() << " + " << after;
            }
    EXPECT_TRUE(UnicodeText::isValidUtf8(""));
    EXPECT_TRUE(UnicodeText::isValidUtf8(std::string(1000, 'x')));
}

// An outside text in a log line stays on that line and turns nothing around it.
TEST(LogLineText, ControlFormattingAndIllFormedBytesBecomeEscapes) {
    struct Case {
        std::string line, logged;
    };
    const std::vector<Case> cases = {
        {"paired device d1 (Alice\nrevoked device d2)", "paired device d1 (Alice\\nrevoked device d2)"},
        {"a\r\tb\x1b[2Jc\x7f", "a\\r\\tb\\u001B[2Jc\\u007F"},
        {"\xe2\x80\xae" "evil", "\\u202Eevil"},          // right-to-left override
        {"zero\xe2\x80\x8bwidth", "zero\\u200Bwidth"},
        {"cut \xc3", "cut \\xC3"},                      // a lead byte without its continuation
        {"\xc2\x85next", "\\u0085next"},               // C1 next-line
        {"caf\xc3\xa9 \xe2\x80\x9cquoted\xe2\x80\x9d \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x9cquoted\xe2\x80\x9d \xf0\x9f\x98\x80"},
        {"", ""},
        {"a\\b", "a\\\\b"},                                    // a backslash
        {"label \\n", "label \\\\n"},                          // the two characters \ and n ...
        {"label \n", "label \\n"},                               // ... and a real line feed
        {"\\u2028", "\\\\u2028"},                               // the six characters of an escape ...
        {"one\xe2\x80\xa8two", "one\\u2028two"},                 // ... and the line separator itself
        {"one\xe2\x80\xa9two", "one\\u2029two"},                 // the paragraph separator
        {"\x01\x1f\x7f\xc2\x9f", "\\u0001\\u001F\\u007F\\u009F"},
        {"\xf3\xa0\x80\x81" "1", "\\uDB40\\uDC011"},         // a tag character beyond the first plane, then a digit
        {"\\xC3", "\\\\xC3"},                                   // the text of a byte escape, not the byte
    };
    for (const auto& c : cases) EXPECT_EQ(tamzil::platform::LogLineText::escaped(c.line), c.logged) << c.line;
}

// Two different texts never log alike: every text of up to three pieces from those that look like
// escapes or make them (a backslash, "n", "u2028", hex digits, the characters escaped, a bad byte)
// gives a line of its own.
TEST(LogLineText, TheEscapingIsOneToOne) {
    const std::vector<std::string> pieces = {
        "\\", "n", "u", "2028", "x", "C3", "1", "\n", "\x01", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xc3", "\xc3\xa9",
        "\xf3\xa0\x80\x81", "\xe2\x80\xae", "uDB40", "\\n",
    };
    std::vector<std::string> texts{""};
    for (int length = 1; length <= 3; ++length) {
        const std::vector<std::string> shorter(texts);
        for (const auto& text : shorter)
            for (const auto& piece : pieces) texts.push_back(text + piece);
    }
    std::map<std::string, std::string> textOfLine;
    for (const auto& text : texts) {
        const std::string line = tamzil::platform::LogLineText::escaped(text);
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << text;
        const auto [found, added] = textOfLine.emplace(line, text);
        EXPECT_TRUE(added || found->second == text) << "\"" << found->second << "\" and \"" << text << "\" both log as " << line;
    }
}

// JSON already escaped by its writer keeps its escapes and stays the same JSON, on one line.
TEST(LogLineText, JsonKeepsItsOwnEscapes) {
    const nlohmann::json fields = {{"path", "a\\b\nc\"d"}, {"label", "one\xe2\x80\xa8two\xe2\x80\xae\x7f\xf3\xa0\x80\x81"}};
    const std::string json = fields.dump();
    const std::string logged = tamzil::platform::LogLineText::escapedJson(json);
    EXPECT_EQ(logged, R"({"label":"one\u2028two\u202E\u007F\uDB40\uDC01","path":"a\\b\nc\"d"})");
    EXPECT_EQ(nlohmann::json::parse(logged), fields);
}

// The lines printed to standard output are escaped the same way, one line each.
TEST(LogLineText, StandardOutputLinesAreWrittenEscaped) {
    std::fflush(stdout);
    char name[] = "/tmp/tamzil-stdout-XXXXXX";
    const int captured = ::mkstemp(name);
    ASSERT_GE(captured, 0);
    ::unlink(name);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(captured, STDOUT_FILENO);
    tamzil::platform::StandardOutputLine::write("[Preview] opened a\nb\xe2\x80\xae");
    tamzil::platform::StandardOutputLine::write("[Preview] next");
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string written(256, '\0');
    written.resize(static_cast<std::size_t>(::pread(captured, written.data(), written.size(), 0)));
    ::close(captured);
    EXPECT_EQ(written, "[Preview] opened a\\nb\\u202E\n[Preview] next\n");
}

}  // namespace
