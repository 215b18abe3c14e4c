// The built-in search: globs, the name matcher, the sorted walk, line matching and the skip rules.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Project/FallbackSearch.hpp"
#include "Tamzil_Host/Project/SearchGlob.hpp"
#include "tests/Tamzil_Host/Project/ProjectFixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tamzil::project {
namespace {

namespace search = v1::search;
using testing::ProjectTest;

struct GlobCase {
    std::string glob;
    std::string path;
    bool matches;
};

TEST(SearchGlobTest, TranslatesAndMatchesTheGlobDialect) {
    const std::vector<GlobCase> cases = {
        {"*.ts", "a.ts", true},          {"*.ts", "src/b.ts", true},         {"src/*.ts", "src/b.ts", true},
        {"src/*.ts", "src/x/c.ts", false}, {"src/**/*.ts", "src/b.ts", true}, {"src/**/*.ts", "src/x/c.ts", true},
        {"**", "deep/er/path.txt", true}, {"./src/a.ts", "src/a.ts", true},   {"!*.md", "README.md", true},
        {"file[1].txt", "file[1].txt", true}, {"file[1].txt", "file1.txt", false}, {"a?c", "abc", true},
        {"a?c", "a/c", false},           {"**x", "dir/ax", true},            {"/top.txt", "top.txt", true},
    };
    for (const auto& c : cases) {
        const auto glob = compileGlob(c.glob);
        ASSERT_TRUE(glob) << c.glob;
        EXPECT_EQ(glob->matches(c.path), c.matches) << c.glob << " on " << c.path;
    }
    EXPECT_EQ(globToRegex("src/**/*.ts"), "src/(?:.*/)?[^/]*\\.ts");
    EXPECT_FALSE(compileGlob("   "));
    EXPECT_FALSE(compileGlob("!./"));
}

TEST(SearchGlobTest, FiltersWithIncludesAndExcludes) {
    google::protobuf::RepeatedPtrField<std::string> includes, excludes, blanks;
    *includes.Add() = "*.ts";
    *excludes.Add() = "!test/**";
    *blanks.Add() = "  ";
    const GlobFilter filter(includes, excludes);
    EXPECT_TRUE(filter.accepts("src/a.ts"));
    EXPECT_FALSE(filter.accepts("src/a.js"));
    EXPECT_FALSE(filter.accepts("test/a.ts"));
    EXPECT_TRUE(GlobFilter(blanks, blanks).accepts("anything"));
}

TEST(SearchGlobTest, NameMatcherFormsAndInvalidExpressions) {
    EXPECT_TRUE(NameMatcher("README", false, false).accepts("docs/readme.md"));
    EXPECT_FALSE(NameMatcher("README", false, true).accepts("docs/readme.md"));
    EXPECT_TRUE(NameMatcher("r.*me", true, false).accepts("docs/README.md"));
    EXPECT_FALSE(NameMatcher("r.*me", true, true).accepts("docs/README.md"));
    EXPECT_TRUE(NameMatcher("ÄPFEL", false, false).accepts("obst/äpfel.txt"));
    try {
        NameMatcher("(", true, true);
        FAIL() << "accepted an invalid expression";
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), "invalid regex: (");
        EXPECT_EQ(error.code(), bus::BusErrorCode::invalidArgument);
    }
}

TEST(SearchGlobTest, RunawayNameExpressionsGiveUpAtTheStepLimit) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(NameMatcher("(a+)+$", true, true).accepts(std::string(40, 'a') + "!"));
    // Unlimited, the match would run for days. The step limit alone takes seconds here: only tells a hang from a
    // pass, many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
}

class FallbackSearchTest : public ProjectTest {
protected:
    search::SearchRequest request(std::string pattern, bool filenames = false) {
        search::SearchRequest made;
        made.mutable_workspace()->set_cwd(root());
        made.set_pattern(std::move(pattern));
        made.set_case_sensitive(true);
        if (filenames) made.set_mode(search::SearchRequest::FILENAME);
        return made;
    }
};

TEST_F(FallbackSearchTest, WalksInComposedScalarOrderAndSkipsHiddenLinkedAndToolFolders) {
    write("b.ts", "x");
    write("A.ts", "x");
    write("a/c.ts", "x");
    write("node_modules/pkg/index.ts", "x");
    write("src/node_modules/deep.ts", "x");
    write(".github/workflows/ci.ts", "x");
    write("build/out.ts", "x");
    write("a.b/z.ts", "x");
    std::filesystem::create_symlink(workspace.path() / "b.ts", workspace.path() / "link.ts");
    const std::string invalidName = "bad\xff.ts";
    write(invalidName, "x");
    // "é" written decomposed sorts as the composed letter, after plain "z".
    write("e\xcc\x81.ts", "x");
    write("z.ts", "x");

    EXPECT_EQ(listWorkspaceFiles(root()),
              (std::vector<std::string>{"A.ts", "a.b/z.ts", "a/c.ts", "b.ts", "z.ts", "e\xcc\x81.ts"}));

    auto byName = request("ts", true);
    byName.set_max_results(1);
    const auto limited = fallbackFilenameSearch(root(), byName, 1);
    ASSERT_EQ(limited.results_size(), 1);
    EXPECT_EQ(limited.results(0).path(), "A.ts");
    EXPECT_TRUE(limited.truncated());
}

TEST_F(FallbackSearchTest, FilenameModeFailsOnAnInvalidExpressionEvenInAnEmptyWorkspace) {
    auto invalid = request("(", true);
    invalid.set_is_regex(true);
    try {
        fallbackFilenameSearch(root(), invalid, 1000);
        FAIL() << "no error";
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), "invalid regex: (");
    }
}

TEST_F(FallbackSearchTest, LineMatchesCountLinesByLineFeedAndCutSnippets) {
    const auto foo = *IcuRegex::compile("foo");
    const auto crlf = lineMatches("a\r\nfoo\r\n\r\nx foo\r\n", foo, 10);
    ASSERT_EQ(crlf.size(), 2u);
    EXPECT_EQ(crlf[0].snippet(), "foo");
    EXPECT_EQ(crlf[0].ranges(0).source().start_line(), 1u);
    EXPECT_EQ(crlf[1].snippet(), "x foo");
    EXPECT_EQ(crlf[1].ranges(0).source().start_line(), 3u);
    EXPECT_EQ(crlf[1].ranges(0).source().start_col(), 2u);
    EXPECT_EQ(crlf[1].ranges(0).preview().start_line(), 0u);

    std::string longLine(1500, 'a');
    longLine.replace(1200, 3, "foo");
    EXPECT_TRUE(lineMatches(longLine, foo, 10).empty());
    std::string edge(1500, 'a');
    edge.replace(998, 5, "xyzzy");
    const auto cut = lineMatches(edge, *IcuRegex::compile("xyzzy"), 10);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].snippet().size(), 1000u);
    EXPECT_EQ(cut[0].ranges(0).source().start_col(), 998u);
    EXPECT_EQ(cut[0].ranges(0).source().end_col(), 1000u);

    // Columns count UTF-16 units: the emoji takes two.
    const auto wide = lineMatches("\xf0\x9f\x98\x80 foo", foo, 10);
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(wide[0].ranges(0).source().start_col(), 3u);
    EXPECT_EQ(wide[0].ranges(0).source().end_col(), 6u);
}

TEST_F(FallbackSearchTest, ContentModeSkipsLargeBinaryAndNonTextFiles) {
    write("big.txt", std::string(6'000'000, 'a') + "\nneedle\n");
    write("exact.txt", std::string(5'242'880 - 7, 'a') + "\nneedle");
    write("image.png", "needle\n");
    std::string early = "needle\n";
    early += '\0';
    write("early.txt", early);
    std::string late(9000, 'x');
    late[8500] = '\0';
    write("late.txt", late + "\nneedle\n");
    write("latin1.txt", "needle \xe9\n");
    write("ok.txt", "one needle\n");

    const auto response = fallbackContentSearch(root(), request("needle"), 1000);
    std::vector<std::string> paths;
    for (const auto& file : response.results()) paths.push_back(file.path());
    EXPECT_EQ(paths, (std::vector<std::string>{"exact.txt", "late.txt", "ok.txt"}));
    EXPECT_FALSE(response.truncated());
}

TEST_F(FallbackSearchTest, WholeWordsCaseAndTheLimit) {
    write("a.txt", "food\nfoo.bar\nFOO\n");
    auto word = request("foo");
    word.set_whole_word(true);
    auto response = fallbackContentSearch(root(), word, 100);
    ASSERT_EQ(response.results_size(), 1);
    ASSERT_EQ(response.results(0).matches_size(), 1);
    EXPECT_EQ(response.results(0).matches(0).snippet(), "foo.bar");
    word.set_case_sensitive(false);
    response = fallbackContentSearch(root(), word, 100);
    EXPECT_EQ(response.results(0).matches_size(), 2);

    write("b.txt", "hit\nhit\nhit\nhit\nhit\nhit\nhit\n");
    auto limited = fallbackContentSearch(root(), request("hit"), 5);
    ASSERT_EQ(limited.results_size(), 1);
    EXPECT_EQ(limited.results(0).matches_size(), 5);
    EXPECT_TRUE(limited.truncated());
    // Exactly as many matches as the limit leaves nothing out.
    limited = fallbackContentSearch(root(), request("hit"), 7);
    EXPECT_EQ(limited.results(0).matches_size(), 7);
    EXPECT_FALSE(limited.truncated());
    write("c.txt", "hit\n");
    limited = fallbackContentSearch(root(), request("hit"), 7);
    EXPECT_TRUE(limited.truncated());

    auto invalid = request("(");
    invalid.set_is_regex(true);
    EXPECT_THROW(fallbackContentSearch(root(), invalid, 10), host::BrokerError);
}

// A literal, case-sensitive pattern takes a shorter way (only lines holding its bytes are
// decoded): its answers must be those of the same text searched as an expression.
TEST_F(FallbackSearchTest, ALiteralSearchAnswersAsTheSameExpressionDoes) {
    write("crlf.txt", "a\r\nfoo\r\n\r\nx foo foo\r\nfoo\r");
    write("wide.txt", "\xf0\x9f\x98\x80 foo caf\xc3\xa9\nfoo");
    std::string longLine(1500, 'a');
    longLine.replace(1200, 3, "foo");
    write("long.txt", longLine + "\nfoo.bar food\n" + std::string(998, 'b') + "foo\n");
    write("latin1.txt", "foo \xe9\n");
    write("decomposed.txt", "cafe\xcc\x81 foo\n");
    for (const std::string pattern : {"foo", "caf\xc3\xa9", "o\r"}) {
        for (const bool wholeWord : {false, true}) {
            auto literal = request(pattern);
            literal.set_whole_word(wholeWord);
            auto expression = literal;
            expression.set_is_regex(true);
            const auto fast = fallbackContentSearch(root(), literal, 1000);
            EXPECT_EQ(fast.SerializeAsString(), fallbackContentSearch(root(), expression, 1000).SerializeAsString())
                << pattern << (wholeWord ? ", whole word" : "");
            if (pattern == "foo" && !wholeWord) EXPECT_EQ(fast.results_size(), 4);  // not latin1.txt
        }
    }
    auto limited = request("foo");
    auto limitedExpression = limited;
    limitedExpression.set_is_regex(true);
    EXPECT_EQ(fallbackContentSearch(root(), limited, 3).SerializeAsString(),
              fallbackContentSearch(root(), limitedExpression, 3).SerializeAsString());
}

TEST_F(FallbackSearchTest, RunawayExpressionsEndAsTimedOut) {
    write("slow.txt", std::string(40, 'a') + "!\n");
    auto catastrophic = request("(a+)+$");
    catastrophic.set_is_regex(true);
    try {
        fallbackContentSearch(root(), catastrophic, 10);
        FAIL() << "no time-out";
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), "search timed out");
        EXPECT_EQ(error.code(), bus::BusErrorCode::timeout);
    }
}

TEST_F(FallbackSearchTest, TheDeadlineHoldsBetweenLinesWithinSlowLinesAndForNames) {
    using Clock = std::chrono::steady_clock;
    const auto expectTimedOut = [](const std::function<void()>& search) {
        const auto started = Clock::now();
        try {
            search();
            ADD_FAILURE() << "no time-out";
        } catch (const host::BrokerError& error) {
            EXPECT_EQ(error.message(), "search timed out");
        }
        // A search past its deadline that read on would take far longer (the slow lines: minutes).
        // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    };
    const auto plain = IcuRegex::compile("x");
    const auto backtracking = IcuRegex::compile("(a+)+$");
    std::string shortLines;
    for (int i = 0; i < 1000; ++i) shortLines += "x\n";
    std::string slowLines;
    for (int i = 0; i < 3000; ++i) slowLines += std::string(20, 'a') + "!\n";
    const auto past = Clock::now() - std::chrono::seconds(1);
    expectTimedOut([&] { lineMatches(shortLines, *plain, 2000, past); });
    expectTimedOut([&] { lineMatches(slowLines, *backtracking, 10, Clock::now() + std::chrono::milliseconds(100)); });
    write("a.txt", "x");
    expectTimedOut([&] { fallbackFilenameSearch(root(), request("a", true), 10, past); });
    expectTimedOut([&] { fallbackContentSearch(root(), request("x"), 10, past); });
}

}  // namespace
}  // namespace tamzil::project
