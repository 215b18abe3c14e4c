// The power helper served to the host's own client, over a fake logind on a private bus.
#include "Platform/Power/LogindSleepInhibitor.hpp"
#include "Platform/Power/PowerHelper.hpp"
#include "Platform/Power/PowerHelperSocketConnector.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "TamzilPowerHelper/HelperState.hpp"
#include "TamzilPowerHelper/PowerHelperDaemon.hpp"
#include "tests/Platform/FakeSystemServices.hpp"
#include "tests/Platform/PrivateDbusDaemon.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sstream>

extern char** environ;

namespace {

using namespace tamzil;
using namespace std::chrono_literals;
using powerhelper::HelperState;
using powerhelper::PowerHelperDaemon;
using tamzil::testing::FakeSystemServices;
using Reply = std::pair<bool, std::optional<std::string>>;

constexpr auto deadline = 30s;
constexpr const char* maximumHold = "power helper maximum hold";
constexpr const char* startUpGrace = "power helper start-up grace";

bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class PowerHelperTest : public ::testing::Test {
protected:
    tamzil::testing::TemporaryDirectory folder;
    tamzil::testing::PrivateDbusDaemon bus;
    FakeSystemServices logind{bus.address()};
    std::filesystem::path socketPath = folder.path() / "helper.sock";
    platform::CapturingSystemLog log;
    tamzil::testing::IoThread io;

    std::unique_ptr<PowerHelperDaemon> startDaemon(HelperState::Timing timing = {}, uid_t clientUid = ::geteuid(),
                                                   std::optional<std::string> busAddress = std::nullopt) {
        PowerHelperDaemon::Configuration configuration{socketPath, clientUid, busAddress ? busAddress : bus.address(), timing,
                                                       false};
        auto daemon = std::make_unique<PowerHelperDaemon>(configuration,
                                                          log.makeHandle(std::string(platform::PowerHelper::machServiceName),
                                                                         PowerHelperDaemon::logCategory));
        daemon->start();
        return daemon;
    }

    // The host's own client, reporting a lost or failed connection through `lost`.
    std::shared_ptr<platform::PowerHelperConnection> connect(std::promise<std::string>* lost = nullptr) {
        platform::PowerHelperSocketConnector connector(io.executor(), socketPath);
        auto report = [lost](std::string what) {
            if (lost) lost->set_value(what);
            else ADD_FAILURE() << "connection lost: " << what;
        };
        return connector.connect({[report] { report("invalidated"); }, report});
    }

    static Reply request(platform::PowerHelperConnection& connection, bool disable) {
        auto answer = std::make_shared<std::promise<Reply>>();
        auto future = answer->get_future();
        connection.setDisableSleep(disable, [answer](bool applied, std::optional<std::string> error) {
            answer->set_value({applied, error});
        });
        if (future.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("no reply");
        return future.get();
    }

    std::vector<std::string> lines() const { return log.lines(PowerHelperDaemon::logCategory); }
};

TEST_F(PowerHelperTest, HoldsALidAndSleepLockWhileSleepIsOffAndLetsItGoWhenAsked) {
    auto daemon = startDaemon();
    auto connection = connect();
    EXPECT_EQ(request(*connection, false), Reply(true, std::nullopt));
    EXPECT_TRUE(logind.inhibitRequests().empty());  // nothing was applied, nothing to undo

    EXPECT_EQ(request(*connection, true), Reply(true, std::nullopt));
    EXPECT_TRUE(logind.waitForHeldLocks(1));
    ASSERT_EQ(logind.inhibitRequests().size(), 1u);
    const auto lock = logind.inhibitRequests().front();
    EXPECT_EQ(lock.what, "handle-lid-switch:sleep");
    EXPECT_EQ(lock.mode, "block");
    EXPECT_EQ(lock.who, platform::LogindSleepInhibitor::who);

    // Each request to switch sleep off takes a fresh lock; the old one goes once it is held.
    EXPECT_EQ(request(*connection, true), Reply(true, std::nullopt));
    EXPECT_EQ(logind.inhibitRequests().size(), 2u);
    EXPECT_TRUE(logind.waitForHeldLocks(1));

    EXPECT_EQ(request(*connection, false), Reply(true, std::nullopt));
    EXPECT_TRUE(logind.waitForHeldLocks(0));
    connection->invalidate();
    const auto expected = std::vector<std::string>{"TamzilPowerHelper listening on " + socketPath.string(),
                                                   "accepted client connection", "disablesleep -> 1", "disablesleep -> 1",
                                                   "disablesleep -> 0"};
    EXPECT_EQ(lines(), expected);

    struct stat info {};
    ASSERT_EQ(::stat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    daemon.reset();
    EXPECT_FALSE(std::filesystem::exists(socketPath));
}

TEST_F(PowerHelperTest, ARefusedLockOrAnUnreachableLogindIsAnsweredWithItsText) {
    auto daemon = startDaemon();
    auto connection = connect();
    logind.failNextInhibit({"org.freedesktop.DBus.Error.AccessDenied", "Permission denied by policy"});
    const auto refused = request(*connection, true);
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second, "inhibitor exit 13: Permission denied by policy");
    EXPECT_TRUE(contains(lines(), "inhibitor exited 13: Permission denied by policy"));
    // Nothing was applied: allowing sleep has nothing to undo.
    EXPECT_EQ(request(*connection, false), Reply(true, std::nullopt));
    EXPECT_EQ(logind.heldLocks(), 0u);
    connection->invalidate();
    daemon.reset();

    daemon = startDaemon({}, ::geteuid(), "unix:path=" + (folder.path() / "no-bus").string());
    connection = connect();
    const auto unreachable = request(*connection, true);
    EXPECT_FALSE(unreachable.first);
    ASSERT_TRUE(unreachable.second);
    EXPECT_EQ(unreachable.second->rfind("spawn failed: ", 0), 0u) << *unreachable.second;
    EXPECT_TRUE(contains(lines(), "inhibitor " + *unreachable.second));
    connection->invalidate();
}

TEST_F(PowerHelperTest, TheMaximumHoldSwitchesSleepBackOnWithoutAsking) {
    // The ceiling passes only when this test steps the clock past it.
    platform::TimerClock::Hold hold;
    auto daemon = startDaemon({std::chrono::milliseconds(500), std::chrono::seconds(30)});
    auto connection = connect();
    EXPECT_EQ(request(*connection, true), Reply(true, std::nullopt));
    EXPECT_EQ(logind.inhibitRequests().size(), 1u);
    ASSERT_TRUE(hold.awaitWaits(maximumHold, 1));
    EXPECT_TRUE(logind.waitForHeldLocks(1)) << "held until the ceiling";
    EXPECT_FALSE(contains(lines(), "max-hold ceiling reached; forcing disablesleep OFF"));
    ASSERT_TRUE(hold.awaitAndExpire(maximumHold, 1));
    EXPECT_TRUE(logind.waitForHeldLocks(0));
    EXPECT_TRUE(eventually([&] { return contains(lines(), "max-hold ceiling reached; forcing disablesleep OFF"); }));
    // The lock goes before the state line is written.
    EXPECT_TRUE(eventually([&] { return lines().back() == "disablesleep -> 0"; })) << ::testing::PrintToString(lines());
    // Asked again, it holds again, under a ceiling of its own.
    EXPECT_EQ(request(*connection, true), Reply(true, std::nullopt));
    EXPECT_TRUE(logind.waitForHeldLocks(1));
    EXPECT_TRUE(hold.awaitWaits(maximumHold, 2));
    EXPECT_EQ(request(*connection, false), Reply(true, std::nullopt));
    connection->invalidate();
}

TEST_F(PowerHelperTest, AClientThatLeavesWhileHoldingOnlyLogsIt) {
    auto daemon = startDaemon();
    auto connection = connect();
    EXPECT_EQ(request(*connection, true), Reply(true, std::nullopt));
    connection->invalidate();
    EXPECT_TRUE(eventually([&] {
        return contains(lines(), "client disconnected while holding; max-hold timer remains the backstop");
    }));
    EXPECT_EQ(logind.heldLocks(), 1u);
    // Another client switches it back on.
    auto next = connect();
    EXPECT_EQ(request(*next, false), Reply(true, std::nullopt));
    EXPECT_TRUE(logind.waitForHeldLocks(0));
    next->invalidate();
}

TEST_F(PowerHelperTest, APeerOfAnotherUserIsRefusedBeforeItCanAskAnything) {
    auto daemon = startDaemon({}, ::geteuid() + 1);
    struct stat info {};
    ASSERT_EQ(::stat(socketPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid() + 1);
    std::promise<std::string> lost;
    auto connection = connect(&lost);
    connection->setDisableSleep(true, [](bool, std::optional<std::string>) { ADD_FAILURE() << "answered"; });
    ASSERT_EQ(lost.get_future().wait_for(deadline), std::future_status::ready) << ::testing::PrintToString(lines());
    EXPECT_TRUE(contains(lines(), "refused client connection from uid " + std::to_string(::geteuid())));
    EXPECT_FALSE(contains(lines(), "accepted client connection"));
    EXPECT_TRUE(logind.inhibitRequests().empty());
}

// The start-up grace can act only on a hold taken before any client came, so
// the state is driven directly here.
TEST_F(PowerHelperTest, TheStartUpGraceSwitchesSleepBackOnWhenNoClientCame) {
    platform::TimerClock::Hold hold;
    auto handle = log.makeHandle(std::string(platform::PowerHelper::machServiceName), PowerHelperDaemon::logCategory);
    HelperState state(io.executor(), std::make_unique<platform::LogindSleepInhibitor>(bus.address()), handle,
                      {std::chrono::seconds(60), std::chrono::milliseconds(200)});
    std::promise<bool> applied;
    boost::asio::post(io.context(), [&] {
        applied.set_value(state.apply(true).success);
        state.armStartupTimer();
    });
    EXPECT_TRUE(applied.get_future().get());
    ASSERT_TRUE(hold.awaitWaits(startUpGrace, 1));
    EXPECT_TRUE(logind.waitForHeldLocks(1)) << "held until the grace ends";
    EXPECT_FALSE(contains(lines(), "startup grace elapsed with no client; forcing disablesleep OFF"));
    ASSERT_TRUE(hold.awaitAndExpire(startUpGrace, 1));
    EXPECT_TRUE(logind.waitForHeldLocks(0));
    EXPECT_TRUE(eventually([&] { return contains(lines(), "startup grace elapsed with no client; forcing disablesleep OFF"); }));
    std::promise<bool> after;
    boost::asio::post(io.context(), [&] { after.set_value(state.lastApplied()); });
    EXPECT_FALSE(after.get_future().get());
}

// The program itself: started as the system would, ended by SIGTERM.
class PowerHelperProgram : public PowerHelperTest {
protected:
    // command: the program and its client; the test adds its own socket, bus and log.
    pid_t launch(std::vector<std::string> arguments = {TAMZIL_POWER_HELPER_EXECUTABLE, "--client-uid",
                                                       std::to_string(::geteuid())}) {
        const std::string errors = (folder.path() / "stderr.log").string();
        for (auto& extra : std::vector<std::string>{"--socket", socketPath.string(), "--bus-address", bus.address(),
                                                    "--log-to-stderr"})
            arguments.push_back(std::move(extra));
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("could not start the helper");
        if (!eventually([&] { return standardError().find("listening on") != std::string::npos; }))
            throw std::runtime_error("the helper did not listen");
        return pid;
    }

    // The command systemd runs for the unit: the unit file (an instance's template) as built,
    // its ExecStart with the instance and the variables of its environment files expanded,
    // and the installed program swapped for the built one. A fresh install has no file but
    // the unit itself, so a required environment file is an error.
    static std::vector<std::string> unitCommand(const std::string& unitName) {
        const auto at = unitName.find('@');
        const auto suffix = unitName.rfind('.');
        const std::string instance = at == std::string::npos ? "" : unitName.substr(at + 1, suffix - at - 1);
        const std::string file = at == std::string::npos ? unitName : unitName.substr(0, at + 1) + unitName.substr(suffix);
        std::ifstream unit(std::filesystem::path(TAMZIL_POWER_HELPER_UNIT_DIRECTORY) / file);
        if (!unit) throw std::runtime_error("no unit file " + file);
        std::string execStart;
        for (std::string line; std::getline(unit, line);) {
            if (line.starts_with("EnvironmentFile=") && !std::filesystem::exists(line.substr(16)))
                throw std::runtime_error("the unit needs " + line.substr(16) + ", which a fresh install lacks");
            if (line.starts_with("ExecStart=")) execStart = line.substr(10);
        }
        std::vector<std::string> command;
        std::istringstream words(execStart);
        for (std::string word; words >> word;) {
            if (word.starts_with("${")) continue;  // set by no environment file here
            if (word == "%i") word = instance;
            command.push_back(word);
        }
        if (command.empty() || !command.front().ends_with("/TamzilPowerHelper"))
            throw std::runtime_error("the unit does not start the helper: " + execStart);
        command.front() = TAMZIL_POWER_HELPER_EXECUTABLE;
        return command;
    }

    static int terminate(pid_t pid) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }

    std::string standardError() const {
        std::ifstream in(folder.path() / "stderr.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(PowerHelperProgram, SigtermSwitchesSleepBackOnAndExitsWithStatusZero) {
    const pid_t helper = launch();
    auto connection = connect();
    EXPECT_EQ(request(*connection, true), Reply(true, std::nullopt));
    EXPECT_TRUE(logind.waitForHeldLocks(1));
    const int status = terminate(helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(logind.waitForHeldLocks(0));
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    EXPECT_NE(standardError().find("disablesleep -> 1\n"), std::string::npos) << standardError();
    EXPECT_NE(standardError().find("disablesleep -> 0\n"), std::string::npos) << standardError();
    connection->invalidate();
}

TEST_F(PowerHelperProgram, TheUnitTheHostRegistersStartsOnAFreshInstallAndServesThatUser) {
    const pid_t helper = launch(unitCommand(platform::PowerHelper::systemdUnitName(::geteuid())));
    auto connection = connect();
    EXPECT_EQ(request(*connection, true), Reply(true, std::nullopt));
    EXPECT_TRUE(logind.waitForHeldLocks(1));
    const int status = terminate(helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    connection->invalidate();
}

TEST_F(PowerHelperProgram, SigtermWithNothingAppliedExitsWithStatusZeroWithoutALock) {
    const pid_t helper = launch();
    const int status = terminate(helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(logind.inhibitRequests().empty());
    EXPECT_EQ(standardError(), "TamzilPowerHelper listening on " + socketPath.string() + "\n");
}

}  // namespace
