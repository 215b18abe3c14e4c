#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Instances/HostHomeClaim.hpp"
#include "Platform/Instances/HostInstanceMark.hpp"
#include "Platform/Instances/RunningInstances.hpp"
#include "Platform/Registration/XdgAutostartEntry.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/HostServices/InstanceTakeover.hpp"
#include "Tamzil_Host/HostServices/LaunchAtLoginService.hpp"
#include "Tamzil_Host/HostServices/PushTokenService.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "Tamzil_Host/HostServices/SystemWakeObserver.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"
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

// What the journal's writer writes for one logged event, through its echo on standard error.
std::string journalLineOf(std::string_view message, const LogMetadata& metadata) {
    std::fflush(stderr);
    char name[] = "/tmp/tamzil-stderr-XXXXXX";
    const int captured = ::mkstemp(name);
    if (captured < 0) return "no capture file";
    ::unlink(name);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(captured, STDERR_FILENO);
    platform::JournaldSystemLog::echoToStandardError(true);
    RemoteLogger(std::make_shared<platform::JournaldSystemLog>(), "app.tamzil.test").log("info", "test", message, metadata);
    platform::JournaldSystemLog::echoToStandardError(false);
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string written(4096, '\0');
    const auto read = ::pread(captured, written.data(), written.size(), 0);
    written.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    ::close(captured);
    return written;
}

// The journal escapes a line's text once, and its metadata's JSON as JSON: the JSON writer's own
// escapes stay as written, so the JSON still reads back as the fields logged.
TEST(RemoteLogger, AJournalLineEscapesItsTextOnceAndItsJsonAsJson) {
    const LogMetadata fields{{"path", "C:\\dir/x\"y"}, {"label", "a\xe2\x80\xa8" "b\nc"}};
    const std::string line = journalLineOf("label \\n and \n", fields);
    EXPECT_EQ(line, R"([test] label \\n and \n {"path":"C:\\dir\/x\"y","label":"a\u2028b\nc"})" "\n");
    const auto json = line.substr(line.find('{'));
    EXPECT_EQ(nlohmann::ordered_json::parse(json), fields);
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
        tamzil::testing::IoThread loop;
        host::LaunchAtLoginService service("/", [item] { return item; }, out);
        loop.run(service.registerAtLogin(std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{})));
        EXPECT_EQ(out.str(), expected);
        EXPECT_EQ(item->registrations, registrations);
    }
}

// The real desktop entry, registered from the test's loop: its look, its write and its fsync run
// off the loop (the check fails the case on a disk call there), and the entry is in place.
TEST(LaunchAtLoginService, WritesTheDesktopEntryOffTheLoop) {
    tamzil::testing::TemporaryDirectory folder;
    const auto entry = folder.path() / "autostart" / platform::XdgAutostartEntry::entryFileName;
    std::ostringstream out;
    host::LaunchAtLoginService service(entry, [entry] { return std::make_shared<platform::XdgAutostartEntry>(entry, "/usr/bin/true"); }, out);
    tamzil::testing::IoThread loop;
    loop.run(service.registerAtLogin(std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{})));
    EXPECT_EQ(out.str(), "[LaunchAtLoginService] registered app login item\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(entry));
}

// The entry's folder on a disk whose fsync hangs: the launch's step is answered at its bound
// with the line that says the item was not registered, naming the entry.
TEST(LaunchAtLoginService, AnEntryWhoseFsyncHangsIsAnsweredAtTheStepsBound) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror mirror;
    const auto entry = mirror.root() / platform::XdgAutostartEntry::entryFileName;
    std::ostringstream out;
    host::LaunchAtLoginService service(entry, [entry] { return std::make_shared<platform::XdgAutostartEntry>(entry, "/usr/bin/true"); }, out);
    tamzil::testing::IoThread loop;
    auto runner = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{});
    platform::TimerClock::Hold hold;
    mirror.hang("fsync", "/");
    auto registering = boost::asio::co_spawn(loop.context(), service.registerAtLogin(runner), boost::asio::use_future);
    const bool hung = mirror.waitUntilBlocked(1);
    const bool bounded = hung && hold.awaitAndExpire(host::DiskWorkRunner::boundWaitName, 1);
    const bool answered = bounded && registering.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    mirror.release();
    ASSERT_TRUE(hung);
    ASSERT_TRUE(answered);
    EXPECT_EQ(out.str(), "[LaunchAtLoginService] unable to register app login item: disk did not answer within 10 s: " +
                             entry.string() + "\n");
    runner->stop();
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
