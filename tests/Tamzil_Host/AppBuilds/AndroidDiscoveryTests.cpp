// Gradle project discovery over real trees with the real find and head (and a find that outlasts its limit), and the
// Android build rules as tables.
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/AppBuilds/AndroidBuildStore.hpp"
#include "Tamzil_Host/AppBuilds/AndroidDiscovery.hpp"
#include "Tamzil_Host/AppBuilds/AndroidService.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "tests/Tamzil_Host/AppBuilds/AndroidFakeProject.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace tamzil::host::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class AndroidDiscoveryTest : public ::testing::Test {
protected:
    tamzil::testing::TemporaryDirectory folder;
    asio::io_context io;
    std::shared_ptr<DiskWorkRunner> runner = std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{});

    // "<path>|<name>|<wrapper>|<modules>|<default>" per project.
    std::vector<std::string> described(const std::filesystem::path& root) {
        // On a loop marked as the host's are: the wrappers' checks on it would fail the case.
        tamzil::testing::IoThread loop;
        std::vector<std::string> out;
        const auto listed = loop.run(AndroidDiscovery::listProjects(runner, root));
        for (const auto& p : listed.projects()) {
            std::string modules;
            for (const auto& m : p.modules())
                modules += (modules.empty() ? "" : ",") + m.gradle_path() + "=" + m.name() + ":" + m.default_variant();
            out.push_back(p.path() + "|" + p.name() + "|" + p.wrapper_path() + "|" + modules + "|" + p.default_module_path());
        }
        return out;
    }
};

TEST_F(AndroidDiscoveryTest, ProjectsModulesAndNamesAsTheTreeHoldsThem) {
    const auto root = folder.path() / "ws";
    AndroidFakeProject top(root,
                           "rootProject.name = 'Shop'\ninclude(\":lib\", \":wear\")\ninclude ':app'\n// \":app\"\n"
                           "include(\":..:outside\", \":.\")\n",
                           {"app", "wear"});
    // Module paths that climb out of the project name no module, whatever lies there.
    AndroidFakeProject::writeFile(folder.path() / "outside/build.gradle.kts", "plugins { id(\"com.android.application\") }");
    AndroidFakeProject::writeFile(root / "lib/build.gradle.kts", "plugins { id(\"com.android.library\") }");
    AndroidFakeProject::writeFile(root / "settings.gradle", "rootProject.name = \"Ignored\"");
    AndroidFakeProject nested(root / "samples/demo", "include(\":feature:main\")\n", {"feature/main"}, false);
    AndroidFakeProject::writeFile(root / "samples/demo/feature/main/build.gradle.kts",
                                  "plugins { alias(libs.plugins.android.application) }");
    AndroidFakeProject fallback(root / "tools/fallback", "rootProject.name=\"Fallback\"", {"app"});
    AndroidFakeProject::writeFile(root / "nowrapper/settings.gradle", "include ':app'");
    AndroidFakeProject hidden(root / "node_modules/pkg", "", {"app"});
    AndroidFakeProject built(root / "x/build/gen", "", {"app"});
    EXPECT_EQ(described(root), (std::vector<std::string>{
                                   ".|Shop|gradlew|:app=app:debug,:wear=wear:debug|:app",
                                   "samples/demo|demo|samples/demo/gradlew|:feature:main=main:debug|:feature:main",
                                   "tools/fallback|Fallback|tools/fallback/gradlew|:app=app:debug|:app",
                               }));
}

TEST_F(AndroidDiscoveryTest, ProjectPathsStayInsideTheWorkspace) {
    const auto root = folder.path() / "ws";
    std::filesystem::create_directories(root / "proj");
    std::filesystem::create_directory_symlink(folder.path(), root / "out-link");
    std::filesystem::create_directory_symlink(root / "proj", root / "in-link");
    const auto resolved = AndroidDiscovery::resolvedRoot(root);
    EXPECT_EQ(AndroidDiscovery::resolveProjectDirectory(root, " . \n"), resolved);
    EXPECT_EQ(AndroidDiscovery::resolveProjectDirectory(root, ""), resolved);
    EXPECT_EQ(AndroidDiscovery::resolveProjectDirectory(root, "in-link"), resolved / "proj");
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"/etc", "project_path must be workspace-relative"},
        {"~/x", "project_path must be workspace-relative"},
        {"../ws2", "project_path escapes workspace root"},
        {"proj/../../x", "project_path escapes workspace root"},
        {"out-link", "project_path escapes workspace root"},
    };
    for (const auto& [path, message] : refused) {
        try {
            AndroidDiscovery::resolveProjectDirectory(root, path);
            ADD_FAILURE() << path << " was accepted";
        } catch (const BrokerError& error) {
            EXPECT_EQ(error.message(), message) << path;
        }
    }
}

// Restores PATH at the end of the case.
class AndroidSearchPath {
public:
    explicit AndroidSearchPath(const std::filesystem::path& first) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", (first.string() + ":" + saved_).c_str(), 1);
    }
    ~AndroidSearchPath() { ::setenv("PATH", saved_.c_str(), 1); }
    AndroidSearchPath(const AndroidSearchPath&) = delete;
    AndroidSearchPath& operator=(const AndroidSearchPath&) = delete;

private:
    std::string saved_;
};

bool androidSearchProcessGone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

TEST_F(AndroidDiscoveryTest, ASearchCutByItsTimeLimitLeavesNoWalkRunning) {
    // A find still walking at the limit, as in a large tree without projects.
    const auto tools = folder.path() / "slow-tools";
    const auto pidFile = folder.path() / "find.pid";
    AndroidFakeProject::writeFile(tools / "find", "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nexec sleep 30\n");
    std::filesystem::permissions(tools / "find", std::filesystem::perms::owner_all);
    std::vector<std::string> listed;
    {
        const AndroidSearchPath path(tools);
        listed = described(folder.path());
    }
    EXPECT_TRUE(listed.empty());
    std::ifstream in(pidFile);
    int pid = 0;
    ASSERT_TRUE(in >> pid);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!androidSearchProcessGone(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    const bool gone = androidSearchProcessGone(pid);
    if (!gone) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone) << "find " << pid << " outlived its search";
}

TEST(AndroidBuildRulesTest, ModulePathsVariantsTasksClassesAndApkNames) {
    for (const char* accepted : {":app", ":my-lib.core_2", ":a:b:c"}) EXPECT_TRUE(AndroidService::isValidModulePath(accepted)) << accepted;
    for (const char* refused : {":app:", "app", ":a::b", ":", ":a b", ":..:..:x", ":a:..", ":."})
        EXPECT_FALSE(AndroidService::isValidModulePath(refused)) << refused;
    EXPECT_TRUE(AndroidService::isValidModulePath(":..a:b.."));
    for (const char* accepted : {"debug", "Debug", "freeRelease"}) EXPECT_TRUE(AndroidService::isValidVariant(accepted)) << accepted;
    for (const char* refused : {"2debug", "free_release", "", "dé"}) EXPECT_FALSE(AndroidService::isValidVariant(refused)) << refused;
    EXPECT_EQ(AndroidService::gradleTask(":app", "debug"), ":app:assembleDebug");
    EXPECT_EQ(AndroidService::gradleTask(":feature:shop", "freeRelease"), ":feature:shop:assembleFreeRelease");

    using v1::android::AndroidError;
    const std::vector<std::pair<std::string, AndroidError>> classes = {
        {"FAILURE: SDK location not found. Define ANDROID_HOME", v1::android::ANDROID_ERROR_TOOLCHAIN_MISSING},
        {"Keystore file '/k.jks' not found for signing config 'release'", v1::android::ANDROID_ERROR_SIGNING_FAILED},
        {"the Android SDK is older; keystore broken", v1::android::ANDROID_ERROR_TOOLCHAIN_MISSING},
        {"ERROR: JAVA_HOME is not set", v1::android::ANDROID_ERROR_TOOLCHAIN_MISSING},
        {"Compilation failed", v1::android::ANDROID_ERROR_GRADLE_FAILED},
    };
    for (const auto& [tail, code] : classes) EXPECT_EQ(AndroidService::classifyFailure(tail), code) << tail;

    for (const char* accepted : {"app-debug.apk", "App_1.0.APK", "\xD1\x88\xD0\xBE\xD0\xBF.apk"})
        EXPECT_TRUE(AndroidBuildStore::isValidApkName(accepted)) << accepted;
    for (const char* refused : {"app debug.apk", "../app.apk", "app.apk.zip", "app", "a/b.apk", "app\xFF.apk"})
        EXPECT_FALSE(AndroidBuildStore::isValidApkName(refused)) << refused;
}

}  // namespace
}  // namespace tamzil::host::testing
