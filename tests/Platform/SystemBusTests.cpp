#include "Platform/Power/LogindIdleInhibitor.hpp"
#include "Platform/Power/LogindPowerNotifications.hpp"
#include "Platform/Power/PowerHelper.hpp"
#include "Platform/Power/SdBus.hpp"
#include "Platform/Registration/SystemdUnitRegistration.hpp"
#include "tests/Platform/FakeSystemServices.hpp"
#include "tests/Platform/PrivateDbusDaemon.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>

extern char** environ;

namespace {

using namespace tamzil::platform;
using tamzil::testing::FakeSystemServices;
using tamzil::testing::PrivateDbusDaemon;

constexpr const char* unreachableBus = "unix:path=/nonexistent/tamzil-test-bus";
const std::string helperUnit = PowerHelper::systemdUnitName(1000);

// Collects the power messages a notifier delivers, with the name of the
// thread each arrived on.
class PowerMessageRecorder {
public:
    SystemPowerNotifications::Delivery delivery() {
        return [this](PowerMessage message) { record(message); };
    }

    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, FakeSystemServices::deadline, [&] { return messages_.size() >= count; });
    }

    std::vector<PowerMessage> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    std::vector<std::string> threadNames() {
        std::lock_guard lock(mutex_);
        return threadNames_;
    }

private:
    void record(PowerMessage message) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        threadNames_.emplace_back(name);
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PowerMessage> messages_;
    std::vector<std::string> threadNames_;
};

// The same signal logind sends, from a connection that does not own logind's
// name. Returns once the daemon has routed it: the daemon handles one
// connection's messages in order, so its answer to a later call proves it.
void emitPrepareForSleepAsAnotherSender(const std::string& address, bool start) {
    int code = 0;
    SdBusPointer bus = openSdBus(address, code);
    ASSERT_TRUE(bus) << code;
    ASSERT_GE(sd_bus_emit_signal(bus.get(), logindPath, logindManager, "PrepareForSleep", "b", static_cast<int>(start)), 0);
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    const int answered = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetId", &error, &reply, "");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    ASSERT_GE(answered, 0);
}

// Points the system bus of this process at a test bus for one scope.
class SystemBusAddressOverride {
public:
    explicit SystemBusAddressOverride(const std::string& address) {
        if (const char* previous = std::getenv(variable)) previous_ = previous;
        ::setenv(variable, address.c_str(), 1);
    }
    ~SystemBusAddressOverride() {
        if (previous_) ::setenv(variable, previous_->c_str(), 1);
        else ::unsetenv(variable);
    }

private:
    static constexpr const char* variable = "DBUS_SYSTEM_BUS_ADDRESS";
    std::optional<std::string> previous_;
};

TEST(LogindIdleInhibitor, HoldsEachIdleLockUntilItsDescriptorIsReleased) {
    PrivateDbusDaemon bus;
    FakeSystemServices logind(bus.address());
    {
        LogindIdleInhibitor inhibitor(bus.address());
        const auto first = inhibitor.create("Tamzil: host online");
        ASSERT_EQ(first.code, 0);
        EXPECT_NE(first.id, 0u);
        const auto requests = logind.inhibitRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].what, "idle");
        EXPECT_EQ(requests[0].who, "Tamzil Host");
        EXPECT_EQ(requests[0].why, "Tamzil: host online");
        EXPECT_EQ(requests[0].mode, "block");
        EXPECT_TRUE(logind.waitForHeldLocks(1));

        const auto second = inhibitor.create("Tamzil: terminal session");
        ASSERT_EQ(second.code, 0);
        EXPECT_NE(second.id, first.id);
        EXPECT_TRUE(logind.waitForHeldLocks(2));

        inhibitor.release(first.id);
        EXPECT_TRUE(logind.waitForHeldLocks(1));
        // A second release of the same id and an unknown id touch nothing;
        // the third lock shows the connection still serves.
        inhibitor.release(first.id);
        inhibitor.release(second.id + 100);
        const auto third = inhibitor.create("Tamzil: agent turn (nats)");
        ASSERT_EQ(third.code, 0);
        EXPECT_TRUE(logind.waitForHeldLocks(2));
        inhibitor.release(third.id);
        EXPECT_TRUE(logind.waitForHeldLocks(1));
    }
    // The inhibitor's end lets go of what it still held.
    EXPECT_TRUE(logind.waitForHeldLocks(0));
}

TEST(LogindIdleInhibitor, AChildProcessDoesNotKeepTheLock) {
    PrivateDbusDaemon bus;
    FakeSystemServices logind(bus.address());
    LogindIdleInhibitor inhibitor(bus.address());
    const auto taken = inhibitor.create("Tamzil: terminal session");
    ASSERT_EQ(taken.code, 0);
    ASSERT_TRUE(logind.waitForHeldLocks(1));

    // A child that lives on until its input closes, like a terminal's shell.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("cat"), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, "cat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_EQ(spawned, 0);

    inhibitor.release(taken.id);
    EXPECT_TRUE(logind.waitForHeldLocks(0));
    ::close(input[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST(LogindIdleInhibitor, ReportsARefusedOrUnreachableInhibitAsAFailure) {
    PrivateDbusDaemon bus;
    {
        // No logind on the bus at all.
        LogindIdleInhibitor inhibitor(bus.address());
        const auto refused = inhibitor.create("Tamzil: host online");
        EXPECT_NE(refused.code, 0);
        EXPECT_EQ(refused.id, 0u);
    }
    {
        LogindIdleInhibitor inhibitor(unreachableBus);
        const auto refused = inhibitor.create("Tamzil: host online");
        EXPECT_NE(refused.code, 0);
        EXPECT_EQ(refused.id, 0u);
    }
    FakeSystemServices logind(bus.address());
    LogindIdleInhibitor inhibitor(bus.address());
    logind.failNextInhibit({"org.freedesktop.DBus.Error.AccessDenied", "Permission denied"});
    const auto refused = inhibitor.create("Tamzil: host online");
    EXPECT_EQ(refused.code, -EACCES);
    EXPECT_EQ(refused.id, 0u);
    EXPECT_EQ(logind.heldLocks(), 0u);
    // The next attempt asks logind again and gets its lock.
    const auto taken = inhibitor.create("Tamzil: host online");
    EXPECT_EQ(taken.code, 0);
    EXPECT_NE(taken.id, 0u);
    EXPECT_TRUE(logind.waitForHeldLocks(1));
    EXPECT_EQ(logind.inhibitRequests().size(), 2u);
}

TEST(LogindIdleInhibitor, FindsLogindOnTheSystemBusTheEnvironmentNames) {
    PrivateDbusDaemon bus;
    SystemBusAddressOverride systemBus(bus.address());
    EXPECT_FALSE(logindReachable(std::nullopt));
    {
        FakeSystemServices logind(bus.address());
        EXPECT_TRUE(logindReachable(std::nullopt));
        EXPECT_TRUE(logindReachable(bus.address()));
        LogindIdleInhibitor inhibitor;
        const auto taken = inhibitor.create("Tamzil: host online");
        EXPECT_EQ(taken.code, 0);
        EXPECT_TRUE(logind.waitForHeldLocks(1));
        inhibitor.release(taken.id);
        EXPECT_TRUE(logind.waitForHeldLocks(0));
    }
    EXPECT_FALSE(logindReachable(std::nullopt));
    EXPECT_FALSE(logindReachable(std::string(unreachableBus)));
}

TEST(LogindPowerNotifications, DeliversSleepAndWakeOnItsOwnThread) {
    PrivateDbusDaemon bus;
    FakeSystemServices logind(bus.address());
    PowerMessageRecorder recorder;
    LogindPowerNotifications notifications(bus.address());
    ASSERT_TRUE(notifications.registerForPowerMessages(recorder.delivery()));
    EXPECT_TRUE(notifications.registerForPowerMessages(recorder.delivery()));  // once is enough

    logind.emitPrepareForSleep(true);
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(recorder.waitForCount(2));
    EXPECT_EQ(recorder.messages(),
              (std::vector<PowerMessage>{PowerMessage::systemWillSleep, PowerMessage::systemHasPoweredOn}));
    EXPECT_EQ(recorder.threadNames(), (std::vector<std::string>{"systemWake", "systemWake"}));
}

TEST(LogindPowerNotifications, IgnoresTheSignalFromAnyoneButLogind) {
    PrivateDbusDaemon bus;
    PowerMessageRecorder recorder;
    LogindPowerNotifications notifications(bus.address());
    {
        FakeSystemServices logind(bus.address());
        ASSERT_TRUE(notifications.registerForPowerMessages(recorder.delivery()));
        emitPrepareForSleepAsAnotherSender(bus.address(), true);
        logind.emitPrepareForSleep(false);
        ASSERT_TRUE(recorder.waitForCount(1));
        EXPECT_EQ(recorder.messages(), std::vector<PowerMessage>{PowerMessage::systemHasPoweredOn});
    }
    // A restarted logind has a new unique name and is still heard.
    FakeSystemServices restarted(bus.address());
    emitPrepareForSleepAsAnotherSender(bus.address(), false);
    restarted.emitPrepareForSleep(true);
    ASSERT_TRUE(recorder.waitForCount(2));
    EXPECT_EQ(recorder.messages(),
              (std::vector<PowerMessage>{PowerMessage::systemHasPoweredOn, PowerMessage::systemWillSleep}));
}

TEST(LogindPowerNotifications, RefusesRegistrationWithoutABus) {
    PowerMessageRecorder recorder;
    LogindPowerNotifications notifications(unreachableBus);
    EXPECT_FALSE(notifications.registerForPowerMessages(recorder.delivery()));
}

TEST(SystemdUnitRegistration, MapsTheUnitFileStateSystemdReports) {
    PrivateDbusDaemon bus;
    FakeSystemServices systemd(bus.address());
    const struct {
        std::string state;
        ServiceRegistrationStatus expected;
    } cases[] = {
        {"enabled", ServiceRegistrationStatus::enabled},
        {"enabled-runtime", ServiceRegistrationStatus::enabled},
        {"static", ServiceRegistrationStatus::enabled},
        {"indirect", ServiceRegistrationStatus::enabled},
        {"generated", ServiceRegistrationStatus::enabled},
        {"transient", ServiceRegistrationStatus::enabled},
        {"alias", ServiceRegistrationStatus::enabled},
        {"disabled", ServiceRegistrationStatus::requiresApproval},
        {"linked", ServiceRegistrationStatus::requiresApproval},
        {"linked-runtime", ServiceRegistrationStatus::requiresApproval},
        {"masked", ServiceRegistrationStatus::requiresApproval},
        {"bad", ServiceRegistrationStatus::notFound},
    };
    SystemdUnitRegistration registration(helperUnit, bus.address());
    EXPECT_EQ(registration.status(), ServiceRegistrationStatus::notFound);  // systemd has no such unit file
    for (const auto& c : cases) {
        systemd.setUnitFileState(helperUnit, c.state);
        EXPECT_EQ(registration.status(), c.expected) << c.state;
    }
    // Another unit's state is not this one's.
    systemd.setUnitFileState("other.service", "disabled");
    systemd.setUnitFileState(helperUnit, "enabled");
    EXPECT_EQ(registration.status(), ServiceRegistrationStatus::enabled);
    EXPECT_EQ(SystemdUnitRegistration(helperUnit, unreachableBus).status(), ServiceRegistrationStatus::notFound);
}

TEST(SystemdUnitRegistration, EnablesTheUnitOrReportsWhySystemdRefused) {
    PrivateDbusDaemon bus;
    FakeSystemServices systemd(bus.address());
    SystemdUnitRegistration registration(helperUnit, bus.address());
    EXPECT_NO_THROW(registration.registerService());
    auto requests = systemd.enableRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].units, std::vector<std::string>{helperUnit});
    EXPECT_FALSE(requests[0].runtime);
    EXPECT_FALSE(requests[0].force);

    systemd.refuseEnable({"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "Interactive authentication required."});
    try {
        registration.registerService();
        ADD_FAILURE() << "a refused enable was taken for a success";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Interactive authentication required.");
    }
    try {
        SystemdUnitRegistration(helperUnit, unreachableBus).registerService();
        ADD_FAILURE() << "an unreachable bus was taken for a success";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("system bus unavailable: ")) << error.what();
    }
}

}  // namespace
