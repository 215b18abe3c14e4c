// Tests of the one UTF-8 cut: byte limits, a cut already made at a text's end, character counts, and a log line's cut.
#include "Platform/Text/Utf8Cut.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tamzil::platform::Utf8Cut;

enum class Utf8CutKind { toBytes, dropCutCharacter, toCharacters, forLog };

struct Utf8CutCase {
    const char* name;
    Utf8CutKind kind;
    std::string text;
    std::size_t limit;
    std::string expected;
};

std::string utf8CutApplied(const Utf8CutCase& row) {
    switch (row.kind) {
        case Utf8CutKind::toBytes: return std::string(Utf8Cut::toBytes(row.text, row.limit));
        case Utf8CutKind::toCharacters: return std::string(Utf8Cut::toCharacters(row.text, row.limit));
        case Utf8CutKind::forLog: return Utf8Cut::forLog(row.text, row.limit);
        case Utf8CutKind::dropCutCharacter: {
            std::string text = row.text;
            Utf8Cut::dropCutCharacter(text, row.limit);
            return text;
        }
    }
    return {};
}

TEST(Utf8Cut, CutsNeverSplitACharacter) {
    using enum Utf8CutKind;
    std::vector<Utf8CutCase> cases = {
        {"ascii cut", toBytes, "abcdef", 3, "abc"},
        {"ascii at its size", toBytes, "abcdef", 6, "abcdef"},
        {"limit beyond the size", toBytes, "a\xC3\xA9", 9, "a\xC3\xA9"},
        {"limit 0", toBytes, "\xC3\xA9" "a", 0, ""},
        {"empty", toBytes, "", 4, ""},
        {"only continuation bytes", toBytes, "\x80\x80\x80\x80", 2, ""},
        {"stray continuation bytes lead", toBytes, "\x80\x80" "ab", 2, "\x80\x80"},
        {"a cut inside stray continuation bytes", toBytes, "\x80\x80" "ab", 1, ""},
        {"invalid lead byte begins a character", toBytes, "\xFF" "\x80" "b", 1, ""},
        {"invalid lead byte kept whole", toBytes, "a\xFF" "b", 2, "a\xFF"},
        {"partial character already there is kept", toBytes, "a\xE2\x82" "b", 3, "a\xE2\x82"},

        {"short of the limit is kept", dropCutCharacter, "a\xE2\x82", 4, "a\xE2\x82"},
        {"ascii at the limit", dropCutCharacter, "abc", 3, "abc"},
        {"whole last character", dropCutCharacter, "a\xF0\x9F\x98\x80", 5, "a\xF0\x9F\x98\x80"},
        {"lone lead byte at the end", dropCutCharacter, "a\xC3", 2, "a"},
        {"invalid lead byte 0xFF counts as four", dropCutCharacter, "a\xFF\x80\x80", 4, "a"},
        {"invalid lead byte 0xC0 counts as two", dropCutCharacter, "a\xC0", 2, "a"},
        {"ascii before continuation bytes", dropCutCharacter, "a\x80\x80", 3, "a\x80\x80"},
        {"five continuation bytes reach no lead", dropCutCharacter, "\xC3\x80\x80\x80\x80\x80", 6, "\xC3\x80\x80\x80\x80\x80"},
        {"only continuation bytes", dropCutCharacter, "\x80\x80", 2, "\x80\x80"},
        {"empty at limit 0", dropCutCharacter, "", 0, ""},

        {"first characters", toCharacters, "\xC3\xA9\xE2\x82\xAC" "abc", 2, "\xC3\xA9\xE2\x82\xAC"},
        {"four-byte character", toCharacters, "a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},
        {"count 0", toCharacters, "abc", 0, ""},
        {"count beyond the text", toCharacters, "ab", 5, "ab"},
        {"a leading run of continuation bytes is one character", toCharacters, "\x80\x80" "ab", 1, "\x80\x80"},
        {"invalid lead byte is one character", toCharacters, "\xFF" "ab", 1, "\xFF"},

        {"cut for a log line is marked", forLog, "\xC3\xA9" "abc", 2, "\xC3\xA9" "a\u2026"},
        {"a text within the count is shown whole", forLog, "\xC3\xA9" "ab", 3, "\xC3\xA9" "ab"},
    };
    // Each character of two, three and four bytes, cut at each of its inner bytes and after it.
    for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        const std::string text = "a" + character + "b";
        for (std::size_t inner = 1; inner < character.size(); ++inner) {
            cases.push_back({"cut inside a character", toBytes, text, 1 + inner, "a"});
            cases.push_back({"cut at the end inside a character", dropCutCharacter, text.substr(0, 1 + inner), 1 + inner, "a"});
        }
        cases.push_back({"cut after a character", toBytes, text, 1 + character.size(), "a" + character});
        cases.push_back({"cut at the end after a character", dropCutCharacter, "a" + character, 1 + character.size(), "a" + character});
        cases.push_back({"one character whole", toCharacters, character + character, 1, character});
    }
    for (const auto& row : cases) EXPECT_EQ(utf8CutApplied(row), row.expected) << row.name << " (" << row.text.size() << " bytes, limit " << row.limit << ")";
}

}  // namespace
