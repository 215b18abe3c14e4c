#include "Platform/Instances/RunningInstances.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/HostServices/InstanceTakeover.hpp"
#include "Tamzil_Host/HostServices/LaunchAtLoginService.hpp"
#include "Tamzil_Host/HostServices/PushTokenService.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "Tamzil_Host/HostServices/SystemWakeObserver.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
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

// Copies of a stand-in program, started as the "other instances" of it.
class Instances : public ::testing::Test {
protected:
    Instances() { std::filesystem::copy_file("/bin/sleep", program); }
    ~Instances() override {
        for (const pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    pid_t launch(bool ignoreTerminate) { return launchAt(program, ignoreTerminate); }

    pid_t launchAt(const std::filesystem::path& executable, bool ignoreTerminate = false) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (ignoreTerminate) ::signal(SIGTERM, SIG_IGN);
            ::execl(executable.c_str(), executable.c_str(), "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        started.push_back(pid);
        return pid;
    }

    void awaitExec(platform::RunningInstances& instances, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (instances.others().size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(instances.others().size(), count);
    }

    tamzil::testing::TemporaryDirectory folder;
    std::filesystem::path program = folder.path() / "tamzil-host";
    std::vector<pid_t> started;
    std::shared_ptr<CapturingSystemLog> log = capturing();
    RemoteLogger logger{log};
};

TEST_F(Instances, NoOtherInstanceMeansNoLogAndNoWait) {
    platform::ProcRunningInstances instances(program);
    int pauses = 0;
    host::InstanceTakeover::run(instances, logger, "host-1", [&](auto) { ++pauses; });
    EXPECT_TRUE(log->lines().empty());
    EXPECT_EQ(pauses, 0);
}

TEST_F(Instances, PoliteOnesQuitStubbornOnesAreForced) {
    const pid_t polite = launch(false);
    const pid_t stubborn = launch(true);
    platform::ProcRunningInstances instances(program);
    awaitExec(instances, 2);
    const auto started = std::chrono::steady_clock::now();
    host::InstanceTakeover::run(instances, logger, "host-1");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(5900));
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(waited, std::chrono::seconds(30));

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
    const pid_t polite = launch(false);
    platform::ProcRunningInstances instances(program);
    awaitExec(instances, 1);
    int pauses = 0;
    host::InstanceTakeover::run(instances, logger, "host-1", [&](std::chrono::milliseconds pause) {
        ++pauses;
        std::this_thread::sleep_for(pause);
    });
    // Fewer looks than the whole wait holds: it ended when the instance had gone.
    EXPECT_LT(pauses, host::InstanceTakeover::waitLimit / host::InstanceTakeover::checkInterval);
    EXPECT_EQ(log->lines("app").size(), 1u);
    ::waitpid(polite, nullptr, 0);
}

// A copy running the program's other executable (the windowed one beside it) is an instance too.
TEST_F(Instances, ACopyOfTheOtherExecutableIsAnInstanceToo) {
    const pid_t polite = launch(false);
    const auto windowed = folder.path() / "tamzil-host-windows";
    platform::ProcRunningInstances instances(windowed);
    EXPECT_TRUE(instances.others().empty());
    instances.alsoCount(program);
    awaitExec(instances, 1);
    EXPECT_EQ(instances.others(), std::vector<pid_t>{polite});
}

// After a rebuild the running copy's executable is a replaced (or removed) file at the same path:
// the new start still ends it.
TEST_F(Instances, ACopyWhoseExecutableWasReplacedIsAnInstance) {
    const pid_t replaced = launch(false);
    platform::ProcRunningInstances instances(program);
    awaitExec(instances, 1);
    const auto rebuilt = folder.path() / "tamzil-host.new";
    std::filesystem::copy_file("/bin/sleep", rebuilt);
    std::filesystem::rename(rebuilt, program);
    ASSERT_EQ(instances.others(), std::vector<pid_t>{replaced});
    host::InstanceTakeover::run(instances, logger, "host-1");
    int status = 0;
    ASSERT_EQ(::waitpid(replaced, &status, 0), replaced);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    const pid_t removed = launch(false);
    awaitExec(instances, 1);
    std::filesystem::remove(program);
    EXPECT_EQ(instances.others(), std::vector<pid_t>{removed});
}

// A program whose own name ends as the kernel marks a removed executable is still another program.
TEST_F(Instances, AProgramNamedLikeARemovedCopyIsAnother) {
    const auto lookalike = folder.path() / "tamzil-host (deleted)";
    std::filesystem::copy_file("/bin/sleep", lookalike);
    const pid_t other = launchAt(lookalike);
    const auto link = std::filesystem::path("/proc") / std::to_string(other) / "exe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code error;
    while (std::filesystem::read_symlink(link, error) != lookalike && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(std::filesystem::read_symlink(link, error), lookalike);
    platform::ProcRunningInstances instances(program);
    EXPECT_TRUE(instances.others().empty());
    platform::ProcRunningInstances itself(lookalike);
    EXPECT_EQ(itself.others(), std::vector<pid_t>{other});
}

// A container's process may run another program from the same path in its own mount namespace:
// it is no copy of ours, and a start leaves it running.
TEST_F(Instances, AProcessInAnotherMountNamespaceAtTheSamePathSurvivesAStart) {
    const pid_t ours = launch(false);
    platform::ProcRunningInstances instances(program);
    awaitExec(instances, 1);

    const auto stranger = folder.path() / "stranger";
    std::filesystem::copy_file("/bin/sleep", stranger);
    const char* strangerPath = stranger.c_str();
    const char* programPath = program.c_str();
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        // The reason goes back through the pipe; a successful exec closes it empty.
        const char* failed = nullptr;
        if (::unshare(CLONE_NEWNS) != 0) failed = "unshare";
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failed = "mount --make-rprivate";
        else if (::mount(strangerPath, programPath, nullptr, MS_BIND, nullptr) != 0) failed = "mount --bind";
        else {
            ::execl(programPath, programPath, "60", static_cast<char*>(nullptr));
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
        ::waitpid(other, nullptr, 0);
        GTEST_SKIP() << "no mount namespace of our own here (" << reason << " refused)";
    }
    started.push_back(other);

    EXPECT_EQ(instances.others(), std::vector<pid_t>{ours});
    host::InstanceTakeover::run(instances, logger, "host-1");
    int status = 0;
    ASSERT_EQ(::waitpid(ours, &status, 0), ours);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the process in the other namespace was ended";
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
