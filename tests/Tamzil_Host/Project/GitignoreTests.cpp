// The gitignore dialect: translations, rule order, directory-only rules and the per-root resolver.
#include "Tamzil_Host/Project/GitignoreMatcher.hpp"
#include "tests/Tamzil_Host/Project/ProjectFixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tamzil::project {
namespace {

using testing::ProjectTest;

TEST(GitignoreMatcherTest, TranslatesPatternsAsWorked) {
    struct Case {
        std::string pattern;
        std::string subject;
        bool main;
    };
    const std::vector<Case> cases = {{"build", "x/build/y", true}, {"build", "rebuild", false},
                                     {"/build", "x/build", false}, {"/build", "build/y", true},
                                     {"src/*.js", "src/a.js", true}, {"src/*.js", "src/x/a.js", false},
                                     {"**/temp", "a/b/temp", true}, {"**/temp", "temp", true},
                                     {"**/temp", "attempt", false}, {"**/temp", "a/mytemp", false},
                                     {"a/**/b", "a/b", true}, {"a/**/b", "a/x/y/b", true}, {"file[1].txt", "file[1].txt", true},
                                     {"file[1].txt", "file1.txt", false}, {"a/**", "a/b", true}, {"a/**", "a", false}};
    for (const auto& c : cases) {
        const auto regex = compileGitignorePattern(c.pattern, false);
        ASSERT_TRUE(regex) << c.pattern;
        EXPECT_EQ(regex->search(c.subject), c.main) << c.pattern << " on " << c.subject;
    }
    const auto descendant = compileGitignorePattern("logs", true);
    EXPECT_TRUE(descendant->search("logs/a"));
    EXPECT_FALSE(descendant->search("logs"));
}

TEST(GitignoreMatcherTest, ParsesLinesAndAppliesTheLastMatchingRule) {
    EXPECT_FALSE(GitignoreMatcher::parse("# only a comment\n\n   \n!\n/\n"));
    const auto keep = GitignoreMatcher::parse("*.log\r\n!keep.log\n");
    ASSERT_TRUE(keep);
    EXPECT_EQ(keep->rules().size(), 2u);
    EXPECT_FALSE(keep->ignores("keep.log", false));
    EXPECT_TRUE(keep->ignores("other.log", false));
    EXPECT_TRUE(GitignoreMatcher::parse("!keep.log\n*.log\n")->ignores("keep.log", false));
    const auto directories = GitignoreMatcher::parse("build/\n");
    EXPECT_FALSE(directories->ignores("build", false));
    EXPECT_TRUE(directories->ignores("build", true));
    EXPECT_TRUE(directories->ignores("build/out.o", false));
}

TEST(GitignoreMatcherTest, NamesWithLineBreaksGetTheVerdictsOfOtherNames) {
    struct Case {
        std::string pattern;
        bool descendant;
        std::string subject;
        bool matches;
    };
    const std::vector<Case> cases = {{"build", false, "build\n", false},   {"*.log", false, "a.log\r", false},
                                     {"a/**", false, "a/x\ny", true},      {"**/temp", false, "x\ny/temp", true},
                                     {"logs", true, "logs/a\nb", true},    {"logs", false, "logs/\u2028x", true},
                                     {"a?c", false, "a\nc", true},         {"a*c", false, "a\n\nc", true}};
    for (const auto& c : cases) {
        const auto glob = compileGitignorePattern(c.pattern, c.descendant);
        ASSERT_TRUE(glob) << c.pattern;
        EXPECT_EQ(glob->search(c.subject), c.matches) << c.pattern << " on " << c.subject;
    }
}

TEST(GitignoreMatcherTest, HostilePatternsAnswerAtOnce) {
    std::string deepStars;
    for (int i = 0; i < 30; ++i) deepStars += "**/";
    std::string deepPath;
    for (int i = 0; i < 40; ++i) deepPath += "d/";
    const std::string longName(200, 'a');
    const auto matcher = GitignoreMatcher::parse(deepStars + "z\n*a*a*a*a*a*a*a*a*a*b\n**a**a**a**a**a**a**a**b\n");
    ASSERT_TRUE(matcher);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(matcher->ignores(deepPath + "y", false));
    EXPECT_TRUE(matcher->ignores(deepPath + "z", false));
    EXPECT_FALSE(matcher->ignores(deepPath + longName, false));
    EXPECT_TRUE(matcher->ignores(deepPath + longName + "b", true));
    // A backtracking matcher would need years on these. Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

class GitignoreResolverTest : public ProjectTest {};

TEST_F(GitignoreResolverTest, ConsultsFilesFromTheRootDownAndCachesUntilInvalidated) {
    write(".gitignore", "*.log\nbuild/\n");
    write("sub/.gitignore", "!keep.log\nsecret.txt\n");
    write("sub/keep.log", "x");
    write("sub/secret.txt", "x");
    write("build/out.o", "x");
    write("bad/.gitignore", "\xff\xfe");
    GitignoreResolver resolver(root() + "/./");
    EXPECT_FALSE(resolver.isIgnored(root()));
    EXPECT_FALSE(resolver.isIgnored("/elsewhere/a.log"));
    EXPECT_TRUE(resolver.isIgnored(root() + "/sub/keep.log"));
    EXPECT_TRUE(resolver.isIgnored(root() + "/sub/secret.txt"));
    EXPECT_TRUE(resolver.isIgnored(root() + "/build"));
    EXPECT_TRUE(resolver.isIgnored(root() + "/build/gone.o"));
    EXPECT_FALSE(resolver.isIgnored(root() + "/bad/file.txt"));

    write("sub/.gitignore", "other.txt\n");
    EXPECT_TRUE(resolver.isIgnored(root() + "/sub/secret.txt"));
    resolver.invalidate(root() + "/sub");
    EXPECT_FALSE(resolver.isIgnored(root() + "/sub/secret.txt"));
}

}  // namespace
}  // namespace tamzil::project
