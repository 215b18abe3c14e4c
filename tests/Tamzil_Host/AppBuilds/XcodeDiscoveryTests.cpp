// Workspace keys and Xcode project discovery over real trees with the real find and head.
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/AppBuilds/AndroidBuildStore.hpp"
#include "Tamzil_Host/AppBuilds/BuildProjectSearch.hpp"
#include "Tamzil_Host/AppBuilds/BuildWorkspaceKey.hpp"
#include "Tamzil_Host/AppBuilds/XcodeBuildPipeline.hpp"
#include "Tamzil_Host/AppBuilds/XcodeBuildStore.hpp"
#include "Tamzil_Host/AppBuilds/XcodeDiscovery.hpp"
#include "tests/Tamzil_Host/AppBuilds/XcodeFakeTool.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

namespace tamzil::host::testing {
namespace {

namespace asio = boost::asio;

TEST(AppBuildWorkspaceKeyTest, SlugAndPathHashNameTheWorkspace) {
    EXPECT_EQ(buildWorkspaceKey("/Users/dev/My App"), "my-app-dfe54232");
    EXPECT_EQ(buildWorkspaceKey("/Users/dev/My App/"), "my-app-dfe54232");
    EXPECT_EQ(buildWorkspaceKey("/Users/dev/./My App"), "my-app-dfe54232");
    EXPECT_EQ(buildWorkspaceKey("/a/My App!").rfind("my-app--", 0), 0u);
    EXPECT_NE(buildWorkspaceKey("/a/App"), buildWorkspaceKey("/b/App"));
    // Letters and digits of any script stay; an accented letter made of two code points is one character.
    EXPECT_EQ(buildWorkspaceKey("/w/Ünïcode_Ω 9").rfind("ünïcode-ω-9-", 0), 0u);
    EXPECT_EQ(buildWorkspaceKey("/w/e\xCC\x81t\xC3\xA9").rfind("e\xCC\x81t\xC3\xA9-", 0), 0u);
}

class XcodeDiscoveryTest : public ::testing::Test {
protected:
    tamzil::testing::TemporaryDirectory folder;
    asio::io_context io;
    std::shared_ptr<DiskWorkRunner> runner = std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{});

    v1::xcode::ListResponse list(const std::filesystem::path& root) {
        auto future = asio::co_spawn(io, XcodeDiscovery::listProjects(runner, root), asio::use_future);
        io.run();
        io.restart();
        return future.get();
    }

    // "<path>:<kind>:<schemes>:<default>:<bundle>" per project.
    std::vector<std::string> described(const std::filesystem::path& root) {
        std::vector<std::string> out;
        const auto listed = list(root);
        for (const auto& p : listed.projects()) {
            std::string schemes;
            for (const auto& s : p.schemes()) schemes += (schemes.empty() ? "" : ",") + s;
            out.push_back(p.path() + ":" + v1::xcode::ProjectKind_Name(p.kind()).substr(13) + ":" + schemes + ":" +
                          p.default_scheme() + ":" + p.bundle_id());
        }
        return out;
    }
};

TEST_F(XcodeDiscoveryTest, AWorkspaceBesideItsProjectStandsForItWithTheMembersSchemes) {
    const auto root = folder.path() / "ws";
    writeXcodeProject(root / "App.xcodeproj", {"Zeta", "AppTests"},
                      "x = 1;\nPRODUCT_BUNDLE_IDENTIFIER = \"$(ID)\";\nPRODUCT_BUNDLE_IDENTIFIER = com.example.app;\n");
    std::filesystem::create_directories(root / "App.xcodeproj/xcuserdata/me.xcuserdatad/xcschemes");
    std::ofstream(root / "App.xcodeproj/xcuserdata/me.xcuserdatad/xcschemes/AppTests.xcscheme") << "";
    std::ofstream(root / "App.xcodeproj/xcuserdata/me.xcuserdatad/xcschemes/Mine.xcscheme") << "";
    std::filesystem::create_directories(root / "App.xcworkspace");
    std::ofstream(root / "App.xcworkspace/contents.xcworkspacedata")
        << "<Workspace>\n<FileRef location = \"group:App.xcodeproj\"></FileRef>\n"
           "<FileRef location = \"group:Pods/Pods.xcodeproj\"></FileRef>\n</Workspace>";
    writeXcodeProject(root / "Pods/Pods.xcodeproj", {"Pods-App"});
    writeXcodeProject(root / "Tools/Lint.xcodeproj", {"Lint"}, "PRODUCT_BUNDLE_IDENTIFIER = $(PRODUCT_NAME);");
    for (const char* pruned : {"DerivedData", "Carthage", "node_modules"})
        writeXcodeProject(root / pruned / "Hidden.xcodeproj", {"Hidden"});
    std::ofstream(root / "Package.swift") << "";
    EXPECT_EQ(described(root), (std::vector<std::string>{
                                   "App.xcworkspace:XCWORKSPACE:AppTests,Mine,Pods-App,Zeta:AppTests:",
                                   "Tools/Lint.xcodeproj:XCODEPROJ:Lint:Lint:",
                                   "Package.swift:SPM_PACKAGE:::",
                               }));
    EXPECT_EQ(XcodeDiscovery::bundleIdentifier(root / "App.xcodeproj"), "com.example.app");
}

TEST_F(XcodeDiscoveryTest, DepthQuotesAndPrunedRootsAsFindSeesThem) {
    // Deeper than six levels: found only by the second, unbounded search.
    const auto deep = folder.path() / "deep";
    writeXcodeProject(deep / "a/b/c/d/e/f/Deep.xcodeproj", {"Deep"});
    EXPECT_EQ(described(deep), std::vector<std::string>{"a/b/c/d/e/f/Deep.xcodeproj:XCODEPROJ:Deep:Deep:"});
    writeXcodeProject(deep / "Near.xcodeproj", {"Near"});
    EXPECT_EQ(described(deep), std::vector<std::string>{"Near.xcodeproj:XCODEPROJ:Near:Near:"});

    const auto quoted = folder.path() / "it's here";
    writeXcodeProject(quoted / "Q.xcodeproj", {});
    EXPECT_EQ(described(quoted), std::vector<std::string>{"Q.xcodeproj:XCODEPROJ:::"});

    // A root named like a pruned folder prunes itself; its package is still reported.
    const auto pruned = folder.path() / "build";
    writeXcodeProject(pruned / "B.xcodeproj", {"B"});
    std::ofstream(pruned / "Package.swift") << "";
    EXPECT_EQ(described(pruned), std::vector<std::string>{"Package.swift:SPM_PACKAGE:::"});
    EXPECT_EQ(list(pruned).projects(0).name(), "build");
}

TEST_F(XcodeDiscoveryTest, NamesHoldingLineFeedsListNothingOutsideTheWorkspace) {
    const auto outside = folder.path() / "outside" / "App.xcodeproj";
    writeXcodeProject(outside, {"Secret"}, "PRODUCT_BUNDLE_IDENTIFIER = com.example.secret;\n");
    // Inside the workspace, a folder "x<LF>" holding the outside project's absolute path.
    const auto root = folder.path() / "ws";
    const auto mirrored = std::filesystem::path("x\n") / outside.relative_path();
    std::filesystem::create_directories(root / mirrored);
    EXPECT_EQ(described(root), std::vector<std::string>{mirrored.string() + ":XCODEPROJ:::"});
}

TEST_F(XcodeDiscoveryTest, AWorkspaceReadsItsFirstFortyMembersOnly) {
    const auto workspace = folder.path() / "Big.xcworkspace";
    std::filesystem::create_directories(workspace);
    std::string contents = "<Workspace>\n";
    for (int i = 0; i < 20'000; ++i) contents += "<FileRef location = \"group:P" + std::to_string(i) + ".xcodeproj\"></FileRef>\n";
    std::ofstream(workspace / "contents.xcworkspacedata") << contents << "</Workspace>";
    const auto members = XcodeDiscovery::workspaceMembers(workspace);
    ASSERT_EQ(members.size(), 40u);
    EXPECT_EQ(members.front(), folder.path() / "P0.xcodeproj");
    EXPECT_EQ(members.back(), folder.path() / "P39.xcodeproj");
}

TEST(BuildProjectSearchTest, OnlyWholeRecordsBelowTheRootAreKept) {
    using namespace std::string_literals;
    const std::string output = "/w/ws/a\0/etc/x\0/w/ws/b\n/c\0/w/wsx/d\0/w/ws\0/w/ws/cut"s;
    EXPECT_EQ(BuildProjectSearch::pathsUnder(output, "/w/ws/"), (std::vector<std::string>{"/w/ws/a", "/w/ws/b\n/c"}));
    EXPECT_EQ(BuildProjectSearch::pathsUnder(output, "/w/ws"), (std::vector<std::string>{"/w/ws/a", "/w/ws/b\n/c"}));
}

TEST(XcodeDiscoveryCommandTest, TheFindCommandHasItsTwoLines) {
    const std::string command = XcodeDiscovery::findCommand("/Users/me/ws", 6);
    EXPECT_EQ(command.rfind("find '/Users/me/ws' -maxdepth 6 -name '.git' -prune -o -name 'node_modules' -prune -o ", 0), 0u);
    EXPECT_NE(command.find("-name 'Carthage' -prune -o \\\n  -type d \\( -name \"*.xcodeproj\" -o -name \"*.xcworkspace\" \\) -print0 |   head -z -n 40"),
              std::string::npos);
    EXPECT_EQ(XcodeDiscovery::findCommand("/it's", std::nullopt).rfind("find '/it'\\''s' -name '.git'", 0), 0u);
}

TEST(AppBuildRecordsTest, RecordsAreProtoJsonAndANewerHostsFieldsAreIgnored) {
    tamzil::testing::TemporaryDirectory folder;
    v1::android::Build build;
    build.set_build_id("b1");
    build.set_module_path(":app");
    build.set_status(v1::android::BUILD_STATUS_BUILDING);
    build.set_created_at_ms(1700000000123);
    build.set_revision(1);
    AndroidBuildStore::writeBuildRecord(build, folder.path() / "b1");
    std::ifstream in(folder.path() / "b1" / "build.json");
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(json, R"({"buildId":"b1","modulePath":":app","status":"BUILD_STATUS_BUILDING","createdAtMs":"1700000000123","revision":"1"})");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "b1" / ".build.json.tmp"));
    std::ofstream(folder.path() / "b1" / "build.json") << R"({"buildId":"b1","revision":"2","laterField":{"x":1}})";
    const auto read = AndroidBuildStore::readBuildRecord(folder.path() / "b1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->revision(), 2);
    std::ofstream(folder.path() / "b1" / "build.json") << "{";
    EXPECT_FALSE(XcodeBuildStore::readBuildRecord(folder.path() / "b1"));
}

TEST(AppBuildRecordsTest, EachArchiveGetsItsOwnProjectVersion) {
    const auto seconds = []() -> long long {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const std::string prefix = "CURRENT_PROJECT_VERSION=";
    // Several in a row, most of them within one second: each is the time in seconds, or one past the last
    // when the clock has not moved on since.
    const auto before = seconds();
    std::vector<long long> versions;
    for (int i = 0; i < 5; ++i) {
        const std::string version = XcodeBuildPipeline::versionOverride();
        ASSERT_EQ(version.rfind(prefix, 0), 0u) << version;
        versions.push_back(std::stoll(version.substr(prefix.size())));
    }
    const auto after = seconds();
    EXPECT_GE(versions.front(), before);
    for (std::size_t i = 1; i < versions.size(); ++i) {
        EXPECT_GE(versions[i], versions[i - 1] + 1);
        EXPECT_LE(versions[i], std::max(after, versions[i - 1] + 1));
    }
}

}  // namespace
}  // namespace tamzil::host::testing
