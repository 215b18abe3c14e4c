#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Instances/HostHomeClaim.hpp"
#include "Platform/Instances/HostInstanceMark.hpp"
#include "Platform/Instances/RunningInstances.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/HostServices/InstanceTakeover.hpp"
#include "Tamzil_Host/HostServices/LaunchAtLoginService.hpp"
#include "Tamzil_Host/HostServices/PushTokenService.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "Tamzil_Host/HostServices/SystemWakeObserver.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UntilKilled.hpp"

#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace tamzil;
using host::LogMetadata;
using host::RemoteLogger;
using platform::CapturingSystemLog;
using platform::SystemLogType;

std::shared_ptr<CapturingSystemLog> capturing() { return std::make_shared<CapturingSystemLog>(); }

TEST(RemoteLogger, LineFormat) {
    LogMetadata ordered;
    ordered["reason"] = "host online";
    ordered["path"] = "-";
    LogMetadata nested;
    nested["pids"] = {12, 13};
    nested["ok"] = true;
    nested["ratio"] = 6.5;
    nested["map"] = {{"b", 1}, {"a", "x"}};
    const std::vector<std::tuple<std::string, std::string, LogMetadata, std::string>> cases = {
        {"power", "idle-sleep assertion held", ordered, R"([power] idle-sleep assertion held {"reason":"host online","path":"-"})"},
        {"power", "no metadata", LogMetadata(), "[power] no metadata"},
        {"power", "empty map", LogMetadata::object(), "[power] empty map"},
        {"fs", "path", LogMetadata{{"path", "/tmp/x"}}, R"([fs] path {"path":"\/tmp\/x"})"},
        {"app", "kinds", nested, R"([app] kinds {"pids":[12,13],"ok":true,"ratio":6.5,"map":{"b":1,"a":"x"}})"},
        {"app", "bad text", LogMetadata{{"name", std::string("\xff\xfe")}}, "[app] bad text"},
        {"", "", LogMetadata(), "[] "},
    };
    for (const auto& [category, message, metadata, expected] : cases)
        EXPECT_EQ(RemoteLogger::line(category, message, metadata), expected);
}

TEST(RemoteLogger, LevelsHandlesAndDisabledTypes) {
    const std::vector<std::pair<std::string, SystemLogType>> levels = {
        {"error", SystemLogType::error}, {"warning", SystemLogType::error}, {"debug", SystemLogType::debug},
        {"info", SystemLogType::info},   {"Info", SystemLogType::info},     {"trace", SystemLogType::info},
    };
    for (const auto& [level, type] : levels) EXPECT_EQ(RemoteLogger::typeForLevel(level), type) << level;

    auto log = capturing();
    RemoteLogger logger(log, std::nullopt);
    logger.log("info", "auth", "one");
    logger.log("warning", "power", "two");
    logger.log("info", "auth", "three");
    EXPECT_EQ(log->handlesMade(), 2);
    const auto entries = log->entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].subsystem, "app.tamzil.Tamzil-Host");
    EXPECT_EQ(entries[1].type, SystemLogType::error);
    log->disable(SystemLogType::debug);
    logger.log("debug", "auth", "dropped");
    EXPECT_EQ(log->entries().size(), 3u);

    // Concurrent first calls for one category make its handle once.
    auto busy = capturing();
    RemoteLogger shared(busy, "app.tamzil.test");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 50; ++n) shared.log("info", "race", "line", {{"n", n}});
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(busy->handlesMade(), 1);
    EXPECT_EQ(busy->entries().size(), 400u);
    EXPECT_EQ(busy->entries()[0].subsystem, "app.tamzil.test");
}

class SleepAssertionTest : public ::testing::Test {
protected:
    SleepAssertionTest() {
        auto owned = std::make_unique<platform::RecordingIdleInhibitor>();
        inhibitor = owned.get();
        assertion = std::make_unique<host::SleepAssertion>(std::move(owned), logger,
                                                           host::SleepAssertion::Listener{[this] { ++held; }, [this] { ++released; }});
    }

    std::shared_ptr<CapturingSystemLog> log = capturing();
    RemoteLogger logger{log};
    platform::RecordingIdleInhibitor* inhibitor = nullptr;
    std::atomic<int> held{0};
    std::atomic<int> released{0};
    std::unique_ptr<host::SleepAssertion> assertion;
};

TEST_F(SleepAssertionTest, OneAssertionForAllHolds) {
    auto first = assertion->acquire("host online");
    auto second = assertion->acquire("terminal session", "/work/repo");
    EXPECT_EQ(inhibitor->created(), std::vector<std::string>{"Tamzil: host online"});
    first->release();
    EXPECT_NE(assertion->assertionId(), 0u);
    EXPECT_EQ(released, 0);
    first->release();  // a second release changes nothing
    second.reset();    // dropping the token ends its hold
    EXPECT_EQ(assertion->assertionId(), 0u);
    EXPECT_EQ(held, 1);
    EXPECT_EQ(released, 1);
    const std::vector<std::string> expected = {
        R"([power] idle-sleep assertion held {"reason":"host online","path":"-"})",
        "[power] idle-sleep assertion released; Mac may idle-sleep",
    };
    EXPECT_EQ(log->lines(), expected);
}

TEST_F(SleepAssertionTest, FailedCreationHoldsNothingAndIsRetried) {
    inhibitor->failNextWith(-13);
    auto failed = assertion->acquire("agent turn (nats)");
    EXPECT_TRUE(assertion->holds().empty());
    EXPECT_EQ(held, 0);
    EXPECT_EQ(log->lines().back(), R"x([power] idle-sleep assertion create failed {"code":-13,"reason":"agent turn (nats)"})x");
    failed.reset();
    EXPECT_EQ(released, 0);
    auto retried = assertion->acquire("agent turn (nats)");
    EXPECT_NE(assertion->assertionId(), 0u);
    EXPECT_EQ(held, 1);
}

TEST_F(SleepAssertionTest, ReferenceCountingAcrossThreads) {
    for (int round = 0; round < 20; ++round) {
        std::vector<std::shared_ptr<host::SleepAssertion::Token>> tokens(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { tokens[i] = assertion->acquire("work " + std::to_string(i)); });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(assertion->holds().size(), 8u);
        threads.clear();
        // Each token released twice at once from two threads: still once.
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] { tokens[i]->release(); });
            threads.emplace_back([&, i] { tokens[i]->release(); });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(assertion->assertionId(), 0u);
    }
    EXPECT_EQ(held, 20);
    EXPECT_EQ(released, 20);
    EXPECT_EQ(inhibitor->created().size(), 20u);
    EXPECT_EQ(inhibitor->released().size(), 20u);
}

TEST(SystemWakeObserver, WakesOncePerPowerOnAndRegistersOnce) {
    auto owned = std::make_unique<platform::RecordingPowerNotifications>();
    auto* notifications = owned.get();
    auto log = capturing();
    RemoteLogger logger(log);
    host::SystemWakeObserver observer(std::move(owned), logger);
    int wakes = 0, later = 0;
    observer.start([&] { ++wakes; });
    observer.start([&] { ++later; });
    EXPECT_EQ(notifications->registrations(), 1);
    notifications->deliver(platform::PowerMessage::canSystemSleep);
    notifications->deliver(platform::PowerMessage::systemWillSleep);
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(notifications->allowed(), 2);
    notifications->deliver(platform::PowerMessage::systemHasPoweredOn);
    notifications->deliver(platform::PowerMessage::other);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(later, 0);

    auto refusing = std::make_unique<platform::RecordingPowerNotifications>();
    refusing->refuseRegistration();
    host::SystemWakeObserver unregistered(std::move(refusing), logger);
    unregistered.start([] {});
    EXPECT_FALSE(unregistered.registered());
    EXPECT_EQ(log->lines().back(), "[power] IORegisterForSystemPower failed — wake kick unavailable");
}

// Stand-ins of hosts: copies of a program that runs until killed, under a host program's name, started with a home's
// host lock file open, as every host has it from its start.
class Instances : public ::testing::Test {
protected:
    struct StandIn {
        std::filesystem::path executable;
        std::filesystem::path home;
        bool ignoreTerminate = false;
        bool locks = false;           // takes the home's lock too, as a host serving it does
        bool otherNamespace = false;  // in a mount namespace of its own
        std::optional<uid_t> user;    // becomes this user after opening the file
    };

    Instances() {
        for (const auto& at : {home, otherHome}) std::filesystem::create_directories(at / ".tamzil");
        copyOfBlocker(program);
    }
    ~Instances() override {
        for (const pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    static std::filesystem::path lockFile(const std::filesystem::path& of) {
        return of / ".tamzil" / platform::HostHomeClaim::fileName;
    }

    static std::filesystem::path copyOfBlocker(const std::filesystem::path& executable) {
        std::filesystem::create_directories(executable.parent_path());
        std::filesystem::copy_file(tamzil::testing::untilKilledProgram, executable);
        return executable;
    }

    // A stand-in of a host (this home, the host program's name) unless told otherwise.
    StandIn hostStandIn() const { return {program, home}; }

    // The stand-in's pid once it runs its program (the report pipe closes at the exec); -1 with
    // the step refused in `refused` when the child could not get there.
    pid_t launch(const StandIn& standIn, std::string* refused = nullptr) {
        const std::string file = lockFile(standIn.home).string();
        const std::string executable = standIn.executable.string();
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            const char* failed = nullptr;
            if (standIn.ignoreTerminate) ::signal(SIGTERM, SIG_IGN);
            // Open across the exec, as the host's own descriptor is for its life.
            const int held = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
            if (held < 0) failed = "open";
            else if (standIn.locks && ::flock(held, LOCK_EX | LOCK_NB) != 0) failed = "flock";
            else if (standIn.otherNamespace && ::unshare(CLONE_NEWNS) != 0) failed = "unshare";
            else if (standIn.user && (::setgid(*standIn.user) != 0 || ::setuid(*standIn.user) != 0)) failed = "setuid";
            else {
                ::execl(executable.c_str(), executable.c_str(), tamzil::testing::untilKilledArguments[0],
                        tamzil::testing::untilKilledArguments[1], static_cast<char*>(nullptr));
                failed = "exec";
            }
            [[maybe_unused]] const auto written = ::write(report[1], failed, std::strlen(failed));
            ::_exit(127);
        }
        ::close(report[1]);
        char reason[64] = {};
        const ssize_t got = ::read(report[0], reason, sizeof(reason) - 1);
        ::close(report[0]);
        if (got > 0) {
            ::waitpid(pid, nullptr, 0);
            if (refused) *refused = reason;
            return -1;
        }
        started.push_back(pid);
        return pid;
    }

    platform::ProcRunningInstances instancesOf(const std::filesystem::path& at) const {
        return platform::ProcRunningInstances(lockFile(at), {"tamzil-host", "tamzil-host-windows"});
    }

    tamzil::testing::TemporaryDirectory folder;
    std::filesystem::path home = folder.path() / "home";
    std::filesystem::path otherHome = folder.path() / "other-home";
    std::filesystem::path program = folder.path() / "build" / "tamzil-host";
    std::vector<pid_t> started;
    std::shared_ptr<CapturingSystemLog> log = capturing();
    RemoteLogger logger{log};
    platform::ProcRunningInstances instances = instancesOf(home);
};

TEST_F(Instances, NoOtherInstanceMeansNoLogAndNoWait) {
    platform::HostHomeClaim claim(lockFile(home));
    int pauses = 0;
    host::InstanceTakeover::run(instances, claim, logger, "host-1", [&](auto) { ++pauses; });
    EXPECT_TRUE(log->lines().empty());
    EXPECT_EQ(pauses, 0);
    EXPECT_TRUE(claim.held());
}

TEST_F(Instances, PoliteOnesQuitStubbornOnesAreForced) {
    auto serving = hostStandIn();
    serving.locks = true;
    const pid_t polite = launch(serving);
    auto stubbornOne = hostStandIn();
    stubbornOne.ignoreTerminate = true;
    const pid_t stubborn = launch(stubbornOne);
    ASSERT_EQ(instances.others().size(), 2u);
    platform::HostHomeClaim claim(lockFile(home));
    EXPECT_FALSE(claim.take()) << "the polite one serves the home";
    const auto started = std::chrono::steady_clock::now();
    host::InstanceTakeover::run(instances, claim, logger, "host-1");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(5900));
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_TRUE(claim.held());

    int status = 0;
    ASSERT_EQ(::waitpid(polite, &status, 0), polite);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    const auto lines = log->lines("app");
    ASSERT_EQ(lines.size(), 2u);
    const auto pids = std::to_string(std::min(polite, stubborn)) + "," + std::to_string(std::max(polite, stubborn));
    EXPECT_EQ(lines[0], R"([app] another host instance is running — taking over {"count":2,"pids":[)" + pids + R"(],"device":"host-1"})");
    EXPECT_EQ(lines[1], R"([app] instance did not quit in time — forcing {"pid":)" + std::to_string(stubborn) + R"(,"timeout":6.0})");
}

TEST_F(Instances, AnInstanceThatQuitsEndsTheWaitEarly) {
    const pid_t polite = launch(hostStandIn());
    ASSERT_EQ(instances.others(), std::vector<pid_t>{polite});
    platform::HostHomeClaim claim(lockFile(home));
    int pauses = 0;
    host::InstanceTakeover::run(instances, claim, logger, "host-1", [&](std::chrono::milliseconds pause) {
        ++pauses;
        std::this_thread::sleep_for(pause);
    });
    // Fewer looks than the whole wait holds: it ended when the instance had gone.
    EXPECT_LT(pauses, host::InstanceTakeover::waitLimit / host::InstanceTakeover::checkInterval);
    EXPECT_EQ(log->lines("app").size(), 1u);
    ::waitpid(polite, nullptr, 0);
}

// Two builds on one home (a build folder's and the login entry's, the windowed program of one):
// both are hosts of the home, and a start ends both.
TEST_F(Instances, EitherProgramOfAnyBuildOnThisHomeIsAHost) {
    const pid_t release = launch({copyOfBlocker(folder.path() / "release" / "tamzil-host"), home});
    const pid_t autostart = launch({copyOfBlocker(folder.path() / "autostart" / "tamzil-host-windows"), home});
    auto others = instances.others();
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<pid_t>{std::min(release, autostart), std::max(release, autostart)}));
    platform::HostHomeClaim claim(lockFile(home));
    host::InstanceTakeover::run(instances, claim, logger, "host-1");
    int status = 0;
    for (const pid_t pid : {release, autostart}) {
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
}

// Each rule alone keeps the takeover off a process that a host of this home would be but for
// that one thing; a host of the home beside them is ended.
TEST_F(Instances, EachRuleAloneKeepsTheTakeoverOffAProcess) {
    const pid_t ours = launch(hostStandIn());
    struct Case {
        std::string rule;
        StandIn standIn;
    };
    auto inOtherNamespace = hostStandIn();
    inOtherNamespace.otherNamespace = true;
    auto ofOtherUser = hostStandIn();
    ofOtherUser.user = 65534;
    // That user must reach the program to run it.
    for (const auto& step : {folder.path(), program.parent_path()})
        std::filesystem::permissions(step, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const std::vector<Case> cases = {
        {"another home", {program, otherHome}},
        {"another program", {copyOfBlocker(folder.path() / "build" / "tail"), home}},
        {"another mount namespace", inOtherNamespace},
        {"another user", ofOtherUser},
    };
    std::vector<std::pair<std::string, pid_t>> strangers;
    for (const auto& row : cases) {
        std::string refused;
        const pid_t pid = launch(row.standIn, &refused);
        if (pid < 0) {
            std::cout << "not shown here: " << row.rule << " (" << refused << " refused)\n";
            continue;
        }
        strangers.emplace_back(row.rule, pid);
    }
    EXPECT_EQ(instances.others(), std::vector<pid_t>{ours});
    platform::HostHomeClaim claim(lockFile(home));
    host::InstanceTakeover::run(instances, claim, logger, "host-1");
    int status = 0;
    ASSERT_EQ(::waitpid(ours, &status, 0), ours);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    for (const auto& [rule, pid] : strangers) EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << rule << ": ended";
}

// After a rebuild the running copy's executable is a replaced (or removed) file at the same path:
// the new start still ends it.
TEST_F(Instances, ACopyWhoseExecutableWasReplacedIsAnInstance) {
    const pid_t replaced = launch(hostStandIn());
    const auto rebuilt = folder.path() / "build" / "tamzil-host.new";
    std::filesystem::copy_file(tamzil::testing::untilKilledProgram, rebuilt);
    std::filesystem::rename(rebuilt, program);
    ASSERT_EQ(instances.others(), std::vector<pid_t>{replaced});
    platform::HostHomeClaim claim(lockFile(home));
    host::InstanceTakeover::run(instances, claim, logger, "host-1");
    int status = 0;
    ASSERT_EQ(::waitpid(replaced, &status, 0), replaced);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    const pid_t removed = launch(hostStandIn());
    std::filesystem::remove(program);
    EXPECT_EQ(instances.others(), std::vector<pid_t>{removed});
}

// A program whose own name ends as the kernel marks a removed executable is still another program.
TEST_F(Instances, AProgramNamedLikeARemovedCopyIsAnother) {
    const auto lookalike = copyOfBlocker(folder.path() / "build" / "tamzil-host (deleted)");
    const pid_t other = launch({lookalike, home});
    EXPECT_TRUE(instances.others().empty());
    platform::ProcRunningInstances itself(lockFile(home), {"tamzil-host (deleted)"});
    EXPECT_EQ(itself.others(), std::vector<pid_t>{other});
}

// A process the takeover may not end that holds the home's lock keeps it: the host says so once
// and serves beside it, and takes the lock once that process has gone.
TEST_F(Instances, AHolderThatIsNoHostKeepsTheLock) {
    StandIn holder{copyOfBlocker(folder.path() / "build" / "tail"), home};
    holder.locks = true;
    const pid_t other = launch(holder);
    platform::HostHomeClaim claim(lockFile(home));
    host::InstanceTakeover::run(instances, claim, logger, "host-1");
    EXPECT_FALSE(claim.held());
    const auto lines = log->lines("app");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[app] another process holds this home's host lock — serving beside it {\"file\":"))
        << lines[0];
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);
    ::kill(other, SIGKILL);
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    started.clear();
    EXPECT_TRUE(claim.take());
}

// The mark of a host instance is the kernel's while the holder lives; no child inherits it, so
// a service a host started never keeps a gone host's mark.
TEST(HostInstanceMark, HeldWhileItsHolderLivesAndNeverByItsChildren) {
    const std::string id = platform::SecureRandom::uuidUppercase();
    EXPECT_FALSE(platform::HostInstanceMark::isHeld(id));
    auto mark = std::make_optional<platform::HostInstanceMark>(id);
    ASSERT_TRUE(mark->held());
    EXPECT_TRUE(platform::HostInstanceMark::isHeld(id));
    EXPECT_FALSE(platform::HostInstanceMark(id).held()) << "one holder per id";

    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(tamzil::testing::untilKilledProgram, "tail", tamzil::testing::untilKilledArguments[0],
                tamzil::testing::untilKilledArguments[1], static_cast<char*>(nullptr));
        ::_exit(127);
    }
    mark.reset();
    // The child holds it from its fork up to its exec, and never after.
    EXPECT_TRUE(tamzil::testing::eventually([&] { return !platform::HostInstanceMark::isHeld(id); }))
        << "the child kept the mark";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    for (const std::string& malformed : std::vector<std::string>{"", "../x", "A B", std::string(65, 'A'), std::string("A\0B", 3)})
        EXPECT_FALSE(platform::HostInstanceMark(malformed).held()) << malformed;
}

struct FakeLoginItem final : platform::ServiceRegistration {
    platform::ServiceRegistrationStatus current;
    bool fails = false;
    int registrations = 0;
    platform::ServiceRegistrationStatus status() override { return current; }
    void registerService() override {
        ++registrations;
        if (fails) throw std::runtime_error("read-only folder");
    }
};

TEST(LaunchAtLoginService, PrintsOneLinePerStatus) {
    using S = platform::ServiceRegistrationStatus;
    const std::vector<std::tuple<S, bool, std::string, int>> cases = {
        {S::enabled, false, "", 0},
        {S::requiresApproval, false, "[LaunchAtLoginService] app login item requires approval in System Settings\n", 0},
        {S::notRegistered, false, "[LaunchAtLoginService] registered app login item\n", 1},
        {S::notFound, true, "[LaunchAtLoginService] unable to register app login item: read-only folder\n", 1},
        {static_cast<S>(7), false, "[LaunchAtLoginService] unknown app login item status: 7\n", 0},
    };
    for (const auto& [status, fails, expected, registrations] : cases) {
        auto item = std::make_shared<FakeLoginItem>();
        item->current = status;
        item->fails = fails;
        std::ostringstream out;
        host::LaunchAtLoginService(item, out).registerAtLogin();
        EXPECT_EQ(out.str(), expected);
        EXPECT_EQ(item->registrations, registrations);
    }
}

TEST(PushTokenService, KeepsTheLatestTokenAndHandsItOver) {
    CapturingSystemLog log;
    host::PushTokenService service(log);
    std::vector<std::string> handed;
    service.setToken("early");  // before any bus session: kept and logged
    service.setHandoff([&](const std::string& token) { handed.push_back(token); });
    const std::uint8_t bytes[] = {0x0a, 0xff, 0x00, 0x7b};
    service.setToken(host::PushTokenService::tokenText(bytes));
    service.setToken("second");
    EXPECT_EQ(service.cachedToken(), "second");
    EXPECT_EQ(handed, (std::vector<std::string>{"0aff007b", "second"}));
    ASSERT_EQ(log.entries().size(), 3u);
    EXPECT_EQ(log.entries()[0].category, "push-token");
    EXPECT_EQ(log.entries()[0].line, "Push token handed to heartbeat");
}

}  // namespace
