// The sidecar installers against a fake npm: the files written, the decision, failures, clean-up and one shared run.
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarInstallError.hpp"
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarInstaller.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "tests/Tamzil_Host/AgentDrivers/AgentHomeFolder.hpp"
#include "tests/Tamzil_Host/AgentDrivers/Sidecar/SidecarTestSupport.hpp"
#include "tests/support/IoThread.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <future>
#include <optional>

namespace tamzil::drivers {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::noChildProcessLeft;
using testing::sidecarFileText;

const fs::path sidecarSources = TAMZIL_SIDECAR_SOURCES;

SidecarPackage sidecarSmallClaudePackage(std::string program = "p", std::string package = "{}", std::string lock = "{\"lock\":1}") {
    SidecarPackage sidecar = SidecarPackage::claude();
    sidecar.programText = std::move(program);
    sidecar.packageText = std::move(package);
    sidecar.lockText = std::move(lock);
    return sidecar;
}

class SidecarInstallerTest : public ::testing::Test {
protected:
    SidecarInstallerTest() {
        const auto npm = home.path() / ".local/bin/npm";
        fs::copy_file(TAMZIL_FAKE_NPM, npm);
        fs::permissions(npm, fs::perms::owner_all);
        environment = home.childEnvironment();
        environment["FAKE_NPM_LOG"] = (home.path() / "npm.log").string();
    }
    ~SidecarInstallerTest() override {
        EXPECT_TRUE(noChildProcessLeft());
        io.settle();
        blocking.join();
    }

    std::shared_ptr<SidecarInstaller> installer(SidecarPackage package = sidecarSmallClaudePackage(),
                                                std::chrono::milliseconds npmLimit = 10s) {
        SidecarInstaller::Settings settings;
        settings.package = std::move(package);
        settings.blocking = blocking.get_executor();
        settings.supportFolder = [folder = supportFolder] { return folder; };
        settings.environment = [this] { return environment; };
        settings.npmLimit = npmLimit;
        settings.log = capture->makeHandle("test", "installer");
        return SidecarInstaller::make(std::move(settings));
    }

    fs::path ensure(const std::shared_ptr<SidecarInstaller>& sidecar) { return io.run(sidecar->ensureInstalled(), 20s); }

    std::string failure(const std::shared_ptr<SidecarInstaller>& sidecar) {
        try {
            ensure(sidecar);
        } catch (const SidecarInstallError& error) {
            return error.what();
        }
        ADD_FAILURE() << "the install succeeded";
        return {};
    }

    fs::path folder() const { return supportFolder / "claude-sidecar"; }
    std::vector<std::string> npmCalls() const {
        std::vector<std::string> calls;
        std::istringstream lines(sidecarFileText(home.path() / "npm.log"));
        for (std::string line; std::getline(lines, line);) calls.push_back(line);
        return calls;
    }
    std::string lastLogLine() const {
        const auto lines = capture->lines();
        return lines.empty() ? std::string() : lines.back();
    }

    tamzil::testing::AgentHomeFolder home;
    fs::path supportFolder = home.path() / ".local/share/tamzil-host";
    host::EnvironmentMap environment;
    std::shared_ptr<platform::CapturingSystemLog> capture = std::make_shared<platform::CapturingSystemLog>();
    asio::thread_pool blocking{1};
    tamzil::testing::IoThread io;
};

TEST_F(SidecarInstallerTest, AFirstCallWritesTheBuiltInFilesByteForByteAndInstallsFromTheLock) {
    const fs::path program = ensure(installer(SidecarPackage::claude()));

    EXPECT_EQ(program, folder() / "claude-sidecar.mjs");
    EXPECT_EQ(sidecarFileText(program), sidecarFileText(sidecarSources / "claude-sidecar/claude-sidecar.mjs"));
    const std::string package = sidecarFileText(folder() / "package.json");
    EXPECT_EQ(package, sidecarFileText(sidecarSources / "claude-sidecar/package.json"));
    EXPECT_NE(package.back(), '\n');
    EXPECT_EQ(sidecarFileText(folder() / "package-lock.json"), sidecarFileText(sidecarSources / "claude-sidecar/package-lock.json"));
    EXPECT_EQ(npmCalls(), std::vector<std::string>{folder().string() + "|ci --no-audit --no-fund --silent"});
    EXPECT_EQ(capture->lines().front(),
              "[ClaudeSidecarInstaller] npm install start packageChanged=true fingerprintChanged=true nodeModulesExists=false");
    EXPECT_EQ(lastLogLine().rfind("[ClaudeSidecarInstaller] npm install done dt=", 0), 0u) << lastLogLine();

    const fs::path copilot = ensure(installer(SidecarPackage::copilot()));
    EXPECT_EQ(copilot, supportFolder / "copilot-sidecar/copilot-sidecar.mjs");
    EXPECT_EQ(sidecarFileText(copilot.parent_path() / "package.json"), sidecarFileText(sidecarSources / "copilot-sidecar/package.json"));
    EXPECT_EQ(lastLogLine().rfind("[CopilotSidecarInstaller] npm install done dt=", 0), 0u) << lastLogLine();
}

TEST_F(SidecarInstallerTest, TheFingerprintIsTheDigestOfTheProgramAndPackageTexts) {
    ensure(installer(sidecarSmallClaudePackage("p", "{}")));
    EXPECT_EQ(sidecarFileText(folder() / ".tamzil-fingerprint"),
              "sha256:82c5c18056cd7dffbd49067b736303a148ac6119916c3301a4dabff9ca586e19");
}

TEST_F(SidecarInstallerTest, TheFolderStateDecidesBetweenInstallingRefreshingAndReady) {
    ensure(installer());
    struct Step {
        const char* what;
        std::function<SidecarPackage()> change;
        std::size_t npmCallsAfter;
        const char* logLine;
    };
    const std::string ready = "[ClaudeSidecarInstaller] ready without npm install";
    const std::string refreshed = "[ClaudeSidecarInstaller] refreshed stable fingerprint without npm install";
    const std::string installed = "[ClaudeSidecarInstaller] npm install done dt=";
    const Step steps[] = {
        {"the same build again", [] { return sidecarSmallClaudePackage(); }, 1, ready.c_str()},
        {"a new program text", [] { return sidecarSmallClaudePackage("p2"); }, 1, refreshed.c_str()},
        {"that program again", [] { return sidecarSmallClaudePackage("p2"); }, 1, ready.c_str()},
        {"node_modules removed",
         [this] {
             fs::remove_all(folder() / "node_modules");
             return sidecarSmallClaudePackage("p2");
         },
         2, installed.c_str()},
        {"a new package text", [] { return sidecarSmallClaudePackage("p2", "{\"v\":2}"); }, 3, installed.c_str()},
        {"a new lock", [] { return sidecarSmallClaudePackage("p2", "{\"v\":2}", "{\"lock\":2}"); }, 4, installed.c_str()},
        {"the fingerprint lost",
         [this] {
             fs::remove(folder() / ".tamzil-fingerprint");
             return sidecarSmallClaudePackage("p2", "{\"v\":2}", "{\"lock\":2}");
         },
         4, refreshed.c_str()},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(ensure(installer(step.change())), folder() / "claude-sidecar.mjs") << step.what;
        EXPECT_EQ(npmCalls().size(), step.npmCallsAfter) << step.what;
        EXPECT_EQ(lastLogLine().rfind(step.logLine, 0), 0u) << step.what << ": " << lastLogLine();
    }
    EXPECT_EQ(sidecarFileText(folder() / ".tamzil-fingerprint"), SidecarInstaller::fingerprint(sidecarSmallClaudePackage("p2", "{\"v\":2}")));
}

TEST_F(SidecarInstallerTest, AFailedInstallSaysWhyAndRemovesThePackageFilesSoTheNextCallInstallsAgain) {
    std::string eAcute;
    for (int i = 0; i < 900; ++i) eAcute += "\xc3\xa9";
    struct Case {
        const char* mode;
        std::string stderrText;
        std::string stdoutText;
        const char* exitCode;
        std::string expected;
    };
    const Case cases[] = {
        {"missing", "", "", "1", "Node.js not found. Install Node.js or make it visible to your login shell."},
        {"fail", "node: command not found\n", "", "127", "Node.js not found. Install Node.js or make it visible to your login shell."},
        {"fail", "sh: command not found: tar", "", "2", "Claude sidecar npm install failed (exit 2):\nsh: command not found: tar"},
        {"fail", "", "", "3", "Claude sidecar npm install failed (exit 3)"},
        {"fail", "E", "O", "1", "Claude sidecar npm install failed (exit 1):\nEO"},
        {"fail", eAcute, "after", "1", "Claude sidecar npm install failed (exit 1):\n" + eAcute.substr(0, 1600)},
    };
    for (const auto& c : cases) {
        environment["FAKE_NPM_MODE"] = c.mode;
        environment["FAKE_NPM_STDERR"] = c.stderrText;
        environment["FAKE_NPM_STDOUT"] = c.stdoutText;
        environment["FAKE_NPM_EXIT"] = c.exitCode;
        EXPECT_EQ(failure(installer()), c.expected) << c.mode << " " << c.exitCode;
        EXPECT_FALSE(fs::exists(folder() / "package.json")) << c.expected;
        EXPECT_FALSE(fs::exists(folder() / "package-lock.json")) << c.expected;
        EXPECT_TRUE(fs::exists(folder() / "claude-sidecar.mjs")) << c.expected;
        EXPECT_FALSE(fs::exists(folder() / ".tamzil-fingerprint")) << c.expected;
        EXPECT_EQ(lastLogLine().rfind("[ClaudeSidecarInstaller] npm install failed dt=", 0), 0u) << lastLogLine();
        EXPECT_NE(lastLogLine().find("s error=" + c.expected), std::string::npos) << lastLogLine();
    }

    environment["FAKE_NPM_MODE"] = "install";
    const std::size_t callsBefore = npmCalls().size();
    ensure(installer());
    EXPECT_EQ(npmCalls().size(), callsBefore + 1);
    EXPECT_TRUE(fs::exists(folder() / "package.json"));
}

TEST_F(SidecarInstallerTest, AnInstallPastItsTimeLimitIsEndedWithItsChildrenAndCleanedUp) {
    environment["FAKE_NPM_MODE"] = "hang";
    const fs::path pidFile = home.path() / "npm.log.pid";
    {
        // The limit passes on the held clock, once npm has started and written its pid.
        const auto sidecar = installer(sidecarSmallClaudePackage(), 300ms);
        std::optional<std::future<fs::path>> install;
        platform::TimerClock::Hold hold;
        install.emplace(asio::co_spawn(io.executor(), sidecar->ensureInstalled(), asio::use_future));
        EXPECT_TRUE(testing::sidecarEventually([&] { return sidecarFileText(pidFile).ends_with("\n"); }));
        ASSERT_TRUE(hold.awaitAndExpire(host::ProcessRunner::timeoutWaitName, 1));
        ASSERT_EQ(install->wait_for(30s), std::future_status::ready);
        try {
            install->get();
            ADD_FAILURE() << "the install succeeded";
        } catch (const SidecarInstallError& error) {
            EXPECT_EQ(error.kind(), SidecarInstallError::Kind::npmInstallFailed);
            EXPECT_EQ(std::string(error.what()).rfind("Claude sidecar npm install failed (exit ", 0), 0u) << error.what();
        }
    }
    EXPECT_FALSE(fs::exists(folder() / "package.json"));
    EXPECT_FALSE(fs::exists(folder() / "package-lock.json"));
    const pid_t npm = std::stoi(sidecarFileText(pidFile));
    EXPECT_TRUE(testing::sidecarEventually([npm] { return ::kill(npm, 0) != 0 && errno == ESRCH; }));
}

TEST_F(SidecarInstallerTest, OverlappingCallsForOneFolderShareOneInstall) {
    environment["FAKE_NPM_MODE"] = "slow";
    const auto first = installer();
    const auto second = installer();
    auto one = asio::co_spawn(io.executor(), first->ensureInstalled(), asio::use_future);
    auto two = asio::co_spawn(io.executor(), second->ensureInstalled(), asio::use_future);
    ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(two.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(one.get(), folder() / "claude-sidecar.mjs");
    EXPECT_EQ(two.get(), folder() / "claude-sidecar.mjs");
    EXPECT_EQ(npmCalls().size(), 1u);

    environment["FAKE_NPM_MODE"] = "missing";
    fs::remove_all(folder() / "node_modules");
    auto three = asio::co_spawn(io.executor(), first->ensureInstalled(), asio::use_future);
    auto four = asio::co_spawn(io.executor(), second->ensureInstalled(), asio::use_future);
    ASSERT_EQ(three.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(four.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(three.get(), SidecarInstallError);
    EXPECT_THROW(four.get(), SidecarInstallError);
    EXPECT_EQ(npmCalls().size(), 2u);
}

TEST_F(SidecarInstallerTest, AFolderPathWithASingleQuoteIsQuotedForTheShell) {
    supportFolder = home.path() / "it's $(here)";
    const fs::path program = ensure(installer());
    EXPECT_EQ(program, supportFolder / "claude-sidecar/claude-sidecar.mjs");
    EXPECT_EQ(npmCalls(), std::vector<std::string>{(supportFolder / "claude-sidecar").string() + "|ci --no-audit --no-fund --silent"});
    EXPECT_EQ(SidecarInstaller::installCommand("/a/it's"), "cd '/a/it'\\''s' && npm ci --no-audit --no-fund --silent");
}

TEST_F(SidecarInstallerTest, FolderAndWriteFailuresAreReportedWithoutRunningNpm) {
    home.writeFile("blocker", "a file where the folder would be");
    supportFolder = home.path() / "blocker";
    EXPECT_THROW(ensure(installer()), std::system_error);

    supportFolder = home.path() / "support";
    fs::create_directories(folder() / "claude-sidecar.mjs");
    const std::string message = failure(installer());
    EXPECT_EQ(message.rfind("Failed to write Claude sidecar files: ", 0), 0u) << message;
    EXPECT_TRUE(npmCalls().empty());
}

}  // namespace
}  // namespace tamzil::drivers
