// The source tree walker's skip rules and filters, and regexMatches.
#include "Tamzil_Host/Project/IcuRegex.hpp"
#include "Tamzil_Host/Project/SourceTreeWalker.hpp"
#include "tests/Tamzil_Host/Project/ProjectFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tamzil::project {
namespace {

using testing::ProjectTest;
using Walker = SourceTreeWalker;

std::vector<std::string> sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

class SourceTreeWalkerTest : public ProjectTest {};

TEST_F(SourceTreeWalkerTest, SkipsHiddenToolAndLinkedEntries) {
    for (const char* path : {"node_modules/a.ts", "lib/dist/b.ts", "x/__pycache__/c.ts", "Node_Modules/d.ts",
                             "builds/e.ts", "build", "out", ".github/workflows/ci.ts", ".env", ".next/server/app.js",
                             "src/index.d.ts", "server.js", "page.tsx", "app.jsx", "worker.mjs", "config.cjs",
                             "Route.TS", "src.ts", "src/deep/f.js"})
        write(path, "x");
    std::filesystem::create_directory_symlink(workspace.path() / "src", workspace.path() / "linked");
    std::filesystem::create_symlink(workspace.path() / "server.js", workspace.path() / "alias.js");

    EXPECT_EQ(sorted(Walker::collectScriptFiles(root())),
              (std::vector<std::string>{"Node_Modules/d.ts", "builds/e.ts", "server.js", "src.ts", "src/deep/f.js",
                                        "src/index.d.ts"}));
    const auto all = sorted(Walker::collectAllFiles(
        root(), [](const std::string& relative, const std::string&) { return relative == "src"; }));
    EXPECT_TRUE(std::find(all.begin(), all.end(), "build") != all.end());
    EXPECT_TRUE(std::find(all.begin(), all.end(), "out") != all.end());
    EXPECT_TRUE(std::find(all.begin(), all.end(), "src.ts") != all.end());
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const std::string& p) { return p.starts_with("src/"); }));
    EXPECT_TRUE(Walker::collectAllFiles(root() + "/missing", {}).empty());
}

TEST_F(SourceTreeWalkerTest, ManifestAndRouteHandlerFilters) {
    for (const char* path : {"package.json", "apps/web/package.json", "apps/web/node_modules/x/package.json",
                             "app/api/users/route.ts", "app/api/users/route.tsx", "app/api/users/myroute.ts",
                             "app/api/jobs/route.js"})
        write(path, "{}");
    EXPECT_EQ(sorted(Walker::collectPackageManifests(root())),
              (std::vector<std::string>{"apps/web/package.json", "package.json"}));
    EXPECT_EQ(sorted(Walker::collectRouteHandlerFiles(root())),
              (std::vector<std::string>{"app/api/jobs/route.js", "app/api/users/route.ts"}));
}

TEST(RegexMatchesTest, AbsentGroupsAndInvalidPatterns) {
    const auto matches = regexMatches("(a)(b)?", "a ab");
    ASSERT_EQ(matches.size(), 2u);
    ASSERT_EQ(matches[0].size(), 3u);
    EXPECT_EQ(matches[0][1], "a");
    EXPECT_FALSE(matches[0][2].has_value());
    EXPECT_EQ(matches[1][2], "b");
    EXPECT_TRUE(regexMatches("(", "x").empty());
    EXPECT_EQ(regexMatches("^b", "a\nb", RegexOption::multiline).size(), 1u);
    EXPECT_TRUE(regexMatches("^b", "a\nb").empty());
    EXPECT_EQ(regexMatches("A", "a", RegexOption::caseInsensitive).size(), 1u);
}

}  // namespace
}  // namespace tamzil::project
