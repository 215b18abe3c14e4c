// The takeover of a home from stand-ins of hosts: which processes are hosts of the home, and that
// only the one holding the home's lock is ended.
#include "Platform/Instances/HostHomeClaim.hpp"
#include "Platform/Instances/RunningInstances.hpp"
#include "Platform/SystemFacts/BootClock.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/HostServices/InstanceTakeover.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "tests/support/ChosenPid.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UntilKilled.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

extern char** environ;

namespace {

using namespace tamzil;
using namespace std::chrono_literals;
using host::RemoteLogger;
using platform::CapturingSystemLog;

std::vector<pid_t> pidsOf(const std::vector<platform::RunningHost>& hosts) {
    std::vector<pid_t> pids;
    for (const auto& host : hosts) pids.push_back(host.pid);
    std::sort(pids.begin(), pids.end());
    return pids;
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
        // The program's arguments; those of the program that runs until killed when empty.
        std::vector<std::string> arguments = {};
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

    static std::filesystem::path copyOf(const std::filesystem::path& original, const std::filesystem::path& executable) {
        std::filesystem::create_directories(executable.parent_path());
        std::filesystem::copy_file(original, executable);
        return executable;
    }
    static std::filesystem::path copyOfBlocker(const std::filesystem::path& executable) {
        return copyOf(tamzil::testing::untilKilledProgram, executable);
    }

    // A stand-in of a host (this home, the host program's name) unless told otherwise.
    StandIn hostStandIn() const { return {program, home}; }

    // The stand-in's pid once it runs its program (the report pipe closes at the exec); -1 with
    // the step refused in `refused` when the child could not get there.
    pid_t launch(const StandIn& standIn, std::string* refused = nullptr) {
        const std::string file = lockFile(standIn.home).string();
        const std::string executable = standIn.executable.string();
        std::vector<std::string> arguments{executable};
        if (standIn.arguments.empty())
            arguments.insert(arguments.end(), std::begin(tamzil::testing::untilKilledArguments),
                             std::end(tamzil::testing::untilKilledArguments));
        else
            arguments.insert(arguments.end(), standIn.arguments.begin(), standIn.arguments.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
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
                ::execv(executable.c_str(), argv.data());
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

    bool stillRuns(pid_t pid) const {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == 0;
    }

    // A stand-in host that reached the home by `reachedBy` holds the home's lock file, which is
    // then removed (or replaced by another file); a takeover that comes by the home's own path
    // finds it as a host of the home, ends it, and holds the lock and the mark, whose name stays.
    void expectAFormerLockFilesHostIsEnded(const std::filesystem::path& reachedBy, bool replaced) {
        const std::string markBefore = platform::HostHomeClaim(lockFile(home)).markFile().filename().string();
        auto serving = hostStandIn();
        serving.home = reachedBy;
        serving.locks = true;
        const pid_t host = launch(serving);
        ASSERT_GT(host, 0);
        std::filesystem::remove(lockFile(home));
        if (replaced) std::ofstream(lockFile(home)) << "restored";
        platform::HostHomeClaim claim(lockFile(home));
        EXPECT_EQ(claim.markFile().filename().string(), markBefore);
        platform::ProcRunningInstances scanning = instancesOf(home);
        const auto found = scanning.others();
        ASSERT_EQ(pidsOf(found), std::vector<pid_t>{host});
        EXPECT_TRUE(found[0].servesHome);
        host::InstanceTakeover::run(scanning, claim, logger, "host-1", 2s);
        // Reaped once it ended: the fixture must not signal its pid again.
        const bool ended = !stillRuns(host);
        EXPECT_TRUE(ended) << "the host holding the former lock file still runs";
        if (ended) std::erase(started, host);
        EXPECT_TRUE(claim.held());
        EXPECT_TRUE(claim.holdsMark());
    }

    tamzil::testing::TemporaryDirectory folder;
    std::filesystem::path home = folder.path() / "home";
    std::filesystem::path otherHome = folder.path() / "other-home";
    std::filesystem::path program = folder.path() / "build" / "tamzil-host";
    std::vector<pid_t> started;
    std::shared_ptr<CapturingSystemLog> log = std::make_shared<CapturingSystemLog>();
    RemoteLogger logger{log};
    platform::ProcRunningInstances instances = instancesOf(home);
};

TEST_F(Instances, NoOtherInstanceMeansNoLogAndTheClaimAtOnce) {
    platform::HostHomeClaim claim(lockFile(home));
    host::InstanceTakeover::run(instances, claim, logger, "host-1");
    EXPECT_TRUE(log->lines().empty());
    EXPECT_TRUE(claim.held());
}

// The holder is asked, then forced after the wait; a host that has the file open but no lock is
// in its own takeover (started at the same moment) and is never ended by another.
TEST_F(Instances, AStubbornHolderIsForcedAndAHostInItsOwnTakeoverIsLeftAlone) {
    auto serving = hostStandIn();
    serving.locks = true;
    serving.ignoreTerminate = true;
    const pid_t stubborn = launch(serving);
    const pid_t starting = launch(hostStandIn());
    const auto others = instances.others();
    ASSERT_EQ(pidsOf(others), (std::vector<pid_t>{std::min(stubborn, starting), std::max(stubborn, starting)}));
    for (const auto& other : others) EXPECT_EQ(other.servesHome, other.pid == stubborn) << other.pid;
    platform::HostHomeClaim claim(lockFile(home));
    EXPECT_FALSE(claim.take()) << "the stubborn one serves the home";
    const auto began = std::chrono::steady_clock::now();
    host::InstanceTakeover::run(instances, claim, logger, "host-1");
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(5900));
    EXPECT_TRUE(claim.held());

    int status = 0;
    ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(stillRuns(starting)) << "the host in its own takeover was ended";
    const auto lines = log->lines("app");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"([app] another host instance is running — taking over {"count":1,"pids":[)" + std::to_string(stubborn) +
                            R"(],"device":"host-1"})");
    EXPECT_EQ(lines[1], R"([app] instance did not quit in time — forcing {"pid":)" + std::to_string(stubborn) + R"(,"timeout":6.0})");
}

// The wait ends with the holder: with a wait limit of an hour, the takeover returns once it has gone.
TEST_F(Instances, AHolderThatQuitsEndsTheWait) {
    auto serving = hostStandIn();
    serving.locks = true;
    const pid_t polite = launch(serving);
    platform::HostHomeClaim claim(lockFile(home));
    host::InstanceTakeover::run(instances, claim, logger, "host-1", std::chrono::hours(1));
    EXPECT_TRUE(claim.held());
    int status = 0;
    ASSERT_EQ(::waitpid(polite, &status, 0), polite);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(log->lines("app").size(), 1u) << "nothing forced";
}

// Two builds on one home (a build folder's and the login entry's, the windowed program of one):
// both are hosts of the home, and the one of them that serves it is ended.
TEST_F(Instances, EitherProgramOfAnyBuildOnThisHomeIsAHost) {
    const pid_t release = launch({copyOfBlocker(folder.path() / "release" / "tamzil-host"), home});
    StandIn autostartServing{copyOfBlocker(folder.path() / "autostart" / "tamzil-host-windows"), home};
    autostartServing.locks = true;
    const pid_t autostart = launch(autostartServing);
    EXPECT_EQ(pidsOf(instances.others()), (std::vector<pid_t>{std::min(release, autostart), std::max(release, autostart)}));
    platform::HostHomeClaim claim(lockFile(home));
    host::InstanceTakeover::run(instances, claim, logger, "host-1");
    int status = 0;
    ASSERT_EQ(::waitpid(autostart, &status, 0), autostart);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(stillRuns(release));
}

// Each rule alone keeps the takeover off a process that a host of this home would be but for
// that one thing; a host of the home beside them is ended.
TEST_F(Instances, EachRuleAloneKeepsTheTakeoverOffAProcess) {
    auto serving = hostStandIn();
    serving.locks = true;
    const pid_t ours = launch(serving);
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
    EXPECT_EQ(pidsOf(instances.others()), std::vector<pid_t>{ours});
    platform::HostHomeClaim claim(lockFile(home));
    host::InstanceTakeover::run(instances, claim, logger, "host-1");
    int status = 0;
    ASSERT_EQ(::waitpid(ours, &status, 0), ours);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    for (const auto& [rule, pid] : strangers) EXPECT_TRUE(stillRuns(pid)) << rule << ": ended";
}

// Between its fork and its exec a child has the host's executable and its descriptors, the
// lock's among them: a child of the scanning host or of a host found is no host of its own.
TEST_F(Instances, AChildBetweenItsForkAndItsExecIsNoHost) {
    // A found host's: a shell under the host's name whose background subshell, a fork that never
    // execs, waits on a FIFO the test opens.
    const auto shell = copyOf("/bin/sh", folder.path() / "shell-build" / "tamzil-host");
    const auto fifo = folder.path() / "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StandIn forking{shell, home};
    forking.locks = true;
    forking.arguments = {"-c", "(read line < \"$0\") & wait", fifo.string()};
    const pid_t parent = launch(forking);
    ASSERT_GT(parent, 0);
    // Opens once the subshell has forked and opened it for reading.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto found = instances.others();
    EXPECT_EQ(pidsOf(found), std::vector<pid_t>{parent});
    for (const auto& host : found) EXPECT_TRUE(host.servesHome);
    // The subshell reads the end of the FIFO and ends.
    ::close(writer);

    // The scanning host's own: this program, counted as a host, and its child that holds its claim.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    platform::ProcRunningInstances scanning(lockFile(otherHome), {self});
    platform::HostHomeClaim claim(lockFile(otherHome));
    ASSERT_TRUE(claim.take());
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(release[1]);
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    EXPECT_TRUE(scanning.others().empty()) << "the scanning host's child counted as a host";
    ::close(release[1]);
    EXPECT_EQ(::waitpid(child, nullptr, 0), child);
}

// After a rebuild the running copy's executable is a replaced (or removed) file at the same path:
// the new start still ends it.
TEST_F(Instances, ACopyWhoseExecutableWasReplacedIsAnInstance) {
    auto serving = hostStandIn();
    serving.locks = true;
    const pid_t replaced = launch(serving);
    const auto rebuilt = folder.path() / "build" / "tamzil-host.new";
    std::filesystem::copy_file(tamzil::testing::untilKilledProgram, rebuilt);
    std::filesystem::rename(rebuilt, program);
    ASSERT_EQ(pidsOf(instances.others()), std::vector<pid_t>{replaced});
    platform::HostHomeClaim claim(lockFile(home));
    host::InstanceTakeover::run(instances, claim, logger, "host-1");
    int status = 0;
    ASSERT_EQ(::waitpid(replaced, &status, 0), replaced);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    const pid_t removed = launch(hostStandIn());
    std::filesystem::remove(program);
    EXPECT_EQ(pidsOf(instances.others()), std::vector<pid_t>{removed});
}

// A program whose own name ends as the kernel marks a removed executable is still another program.
TEST_F(Instances, AProgramNamedLikeARemovedCopyIsAnother) {
    const auto lookalike = copyOfBlocker(folder.path() / "build" / "tamzil-host (deleted)");
    const pid_t other = launch({lookalike, home});
    EXPECT_TRUE(instances.others().empty());
    platform::ProcRunningInstances itself(lockFile(home), {"tamzil-host (deleted)"});
    EXPECT_EQ(pidsOf(itself.others()), std::vector<pid_t>{other});
}

// A process the takeover may not end that holds the home's lock keeps it: the host serves under
// the home's mark, names that process once, and takes the lock once that process has gone.
TEST_F(Instances, AHolderThatIsNoHostKeepsTheLockAndTheHostServesUnderTheMark) {
    const auto tail = copyOfBlocker(folder.path() / "build" / "tail");
    StandIn holder{tail, home};
    holder.locks = true;
    const pid_t other = launch(holder);
    platform::HostHomeClaim claim(lockFile(home));
    host::InstanceTakeover::run(instances, claim, logger, "host-1");
    EXPECT_FALSE(claim.held());
    EXPECT_TRUE(claim.holdsMark());
    EXPECT_FALSE(platform::HostHomeClaim(lockFile(home)).takeMark()) << "the mark is this host's";
    const auto lines = log->lines("app");
    ASSERT_EQ(lines.size(), 1u);
    const host::LogMetadata named = {{"file", lockFile(home).string()}, {"pid", other}, {"command", tail.string()}};
    EXPECT_EQ(lines[0], RemoteLogger::line("app",
                                           "a process that is no host holds this home's host lock — serving under the "
                                           "home's mark, and taking the lock once it is let go",
                                           named));
    EXPECT_TRUE(stillRuns(other));
    EXPECT_FALSE(host::InstanceTakeover::retakeLock(claim, logger));
    ::kill(other, SIGKILL);
    ASSERT_EQ(::waitpid(other, nullptr, 0), other);
    started.clear();
    EXPECT_TRUE(host::InstanceTakeover::retakeLock(claim, logger));
    EXPECT_TRUE(claim.held());
    EXPECT_EQ(log->lines("app").size(), 2u);
}

// A host holding a lock file of the home that was removed or replaced since it opened it is a
// host of the home and serves it, and the home's mark keeps its name: the next host, which opens
// the file now at the name, finds it and ends it.
TEST_F(Instances, AHostHoldingAFormerLockFileOfTheHomeServesIt) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        expectAFormerLockFilesHostIsEnded(home, replaced);
    }
}

// The same folder reached by another path (a bind mount here; one network export mounted in two
// places is alike) is the same home: both paths name one mark, and a host that reached the home
// by the other path and holds a lock file since removed or replaced is found and ended.
TEST_F(Instances, AHomeReachedByAnotherPathIsOneHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    const auto bound = folder.path() / "bound-home";
    std::filesystem::create_directories(bound);
    if (::mount(home.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    struct Unmounted {
        std::filesystem::path at;
        ~Unmounted() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmounted{bound};
    ASSERT_NE(platform::HostHomeClaim::homeFolderOf(lockFile(bound)), platform::HostHomeClaim::homeFolderOf(lockFile(home)));
    EXPECT_EQ(platform::HostHomeClaim(lockFile(bound)).markFile(), platform::HostHomeClaim(lockFile(home)).markFile());
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        expectAFormerLockFilesHostIsEnded(bound, replaced);
    }
}

// A host that serves under the home's mark alone is a host of the home that serves it: the next
// host ends it.
TEST_F(Instances, AHostHoldingTheHomesMarkServesIt) {
    platform::HostHomeClaim serving(lockFile(home));
    const auto self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    // This process stands for the host that holds the mark; a scan from another process sees it.
    ASSERT_TRUE(serving.takeMark());
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t scanner = ::fork();
    if (scanner == 0) {
        platform::ProcRunningInstances scanning(lockFile(home), {self}, serving.markFile());
        const auto found = scanning.others();
        const char seen = found.size() == 1 && found[0].servesHome ? 1 : 0;
        [[maybe_unused]] const auto written = ::write(report[1], &seen, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    char seen = 0;
    EXPECT_EQ(::read(report[0], &seen, 1), 1);
    ::close(report[0]);
    EXPECT_EQ(::waitpid(scanner, nullptr, 0), scanner);
    EXPECT_EQ(seen, 1) << "a host holding the mark was not seen serving";
}

// Writes the machine-wide next pid: its CTest group runs with no other beside it (RUN_SERIAL), so
// that no other group's pids come round early.
class InstancesMachineWidePidTest : public Instances {};

// A host found by the scan that ends before the takeover signals it: the process that took its
// pid since is neither waited for nor signalled.
TEST_F(InstancesMachineWidePidTest, NoSignalAfterTheScanReachesAProcessThatTookTheHostsPid) {
    auto serving = hostStandIn();
    serving.locks = true;
    const pid_t gone = launch(serving);
    auto found = instances.others();
    ASSERT_EQ(pidsOf(found), std::vector<pid_t>{gone});
    ::kill(gone, SIGKILL);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    started.clear();
    const pid_t successor = tamzil::testing::untilKilledWithPid(gone);
    if (successor < 0) GTEST_SKIP() << "the next pid cannot be chosen here";
    started.push_back(successor);
    EXPECT_TRUE(instances.hasTerminated(found[0]));
    EXPECT_TRUE(instances.awaitEnd(found[0], 30s)) << "the wait took the process that has the pid now for the host";
    ASSERT_EQ(tamzil::testing::pendingSignals(successor), 0u);
    // A signal sent lands in the pending set before kill returns, as the successor blocks it.
    instances.terminate(found[0]);
    EXPECT_EQ(tamzil::testing::pendingSignals(successor), 0u) << "the process that took the pid was asked to quit";
    ::kill(successor, SIGTERM);
    EXPECT_EQ(tamzil::testing::pendingSignals(successor), 1ULL << (SIGTERM - 1)) << "the pending set is not where this looks";
}

}  // namespace
