// Hosts of one user side by side, as programs: a new host ends the host of its own home from any
// build, and leaves alone the host of another home and the services that host started.
#include "Platform/Instances/HostHomeClaim.hpp"
#include "Platform/Instances/HostInstanceMark.hpp"
#include "Tamzil_Host/Environments/ManagedServiceRecords.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "Tamzil_Host/Processes/ShellQuoting.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/Tamzil_Host/App/HostProgram.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/Tamzil_Host/Processes/ChildProcesses.hpp"
#include "tests/support/NatsTestServer.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UntilKilled.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

namespace tamzil::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostProgram;

constexpr const char* reconciled = "[Env] boot reconcile done — reaped ";

void writeHomeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readHomeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The instance id a running host marks itself with: the name of the file it holds open in the
// user's folder of instance marks, other than its home's mark.
std::string instanceIdOf(pid_t pid) {
    const auto marks = platform::HostInstanceMark::usersSupportFolder() / platform::HostInstanceMark::folderName;
    std::error_code error;
    for (const auto& descriptor : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = fs::read_symlink(descriptor.path(), error);
        if (!error && target.parent_path() == marks && !target.filename().string().starts_with(platform::HostHomeClaim::markPrefix))
            return target.filename().string();
    }
    return {};
}

// True when one of the process's descriptors of the file holds the lock on it, as its fdinfo says.
bool holdsLockOn(pid_t pid, const fs::path& file) {
    struct stat wanted {};
    if (::stat(file.c_str(), &wanted) != 0) return false;
    std::error_code error;
    const fs::path process = "/proc/" + std::to_string(pid);
    for (const auto& descriptor : fs::directory_iterator(process / "fd", error)) {
        struct stat open {};
        if (::stat(descriptor.path().c_str(), &open) != 0 || open.st_dev != wanted.st_dev || open.st_ino != wanted.st_ino)
            continue;
        std::ifstream info(process / "fdinfo" / descriptor.path().filename());
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("lock:")) return true;
    }
    return false;
}

// How many times the text holds the fragment.
std::size_t countOf(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) ++count;
    return count;
}

// The pid the kernel's lock table gives for the flock on the file; -1 when none.
pid_t lockTakerOf(const fs::path& file) {
    struct stat wanted {};
    if (::stat(file.c_str(), &wanted) != 0) return -1;
    std::ifstream table("/proc/locks");
    const std::string device = (std::ostringstream() << std::hex << std::setfill('0') << std::setw(2) << major(wanted.st_dev)
                                                     << ":" << std::setw(2) << minor(wanted.st_dev))
                                   .str() +
                               ":" + std::to_string(wanted.st_ino);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, at;
        fields >> number >> kind >> mode >> access >> pid >> at;
        if (kind == "FLOCK" && at == device) return static_cast<pid_t>(std::stol(pid));
    }
    return -1;
}

// A process that is no host holding the home's lock: flock, with -o so that only flock itself holds
// it, not the program it runs. Ended with what it runs.
class FlockHolder {
public:
    explicit FlockHolder(const fs::path& lock)
        : pid_(testing::startShell("exec flock -o " + host::shellSingleQuoted(lock.string()) + " " +
                                   testing::untilKilledProgram + " -f /dev/null")) {}
    ~FlockHolder() { end(); }
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;

    pid_t pid() const { return pid_; }
    void end() {
        if (pid_ <= 0) return;
        // What it runs, which flock starts once it holds the lock: flock reaps it and ends with
        // it, so nothing comes back to this process.
        const bool running = testing::waitFor([&] { return !host::ProcessTree::descendants(pid_).empty(); });
        for (const pid_t child : host::ProcessTree::descendants(pid_)) ::kill(child, SIGKILL);
        if (running) ::waitpid(pid_, nullptr, 0);
        else testing::killAndReap(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// Waits until one more of the programs not yet in `ended` has ended, and adds those that have;
// false when none did within the deadline.
bool awaitNextEnd(const std::vector<std::unique_ptr<HostProgram>>& hosts, std::set<std::size_t>& ended,
                  std::chrono::milliseconds deadline) {
    std::vector<std::size_t> running;
    std::vector<pollfd> watched;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (ended.contains(i)) continue;
        running.push_back(i);
        watched.push_back({static_cast<int>(::syscall(SYS_pidfd_open, hosts[i]->pid(), 0)), POLLIN, 0});
    }
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(deadline.count()));
    for (std::size_t k = 0; k < watched.size(); ++k) {
        if (ready > 0 && (watched[k].revents & POLLIN)) ended.insert(running[k]);
        ::close(watched[k].fd);
    }
    return ready > 0;
}

class HostHomeProgramTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory folder;
    testing::TestTokenIssuer issuer;
    testing::NatsTestServer nats;
    testing::LocalHttpsServer web;

    HostHomeProgramTest() {
        // Orphans of the programs come back to this process, where the test reaps them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        writeHomeFile(folder.path() / "authorities.pem", web.certificate());
    }
    ~HostHomeProgramTest() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

    // A home of its own for a signed-out host.
    std::map<std::string, std::string> environment(const std::string& homeName) const {
        const auto home = folder.path() / homeName;
        writeHomeFile(home / ".tamzil" / "mac-host-device-id", "mac-" + homeName);
        auto variables = testing::hostProgramEnvironment(
            {home, folder.path() / "authorities.pem", folder.path(), nats.url(), web.url(""), issuer.pem()});
        variables["ASAN_OPTIONS"] = "detect_leaks=0";
        return variables;
    }

    // A second build of the host: the same program as another file in another folder.
    fs::path otherBuild() const {
        const auto program = folder.path() / "other-build" / "tamzil-host";
        fs::create_directories(program.parent_path());
        fs::copy_file(TAMZIL_HOST_PROGRAM, program);
        return program;
    }

    // The program as this user runs it: as root, through a wrapper that takes the capabilities
    // which pass over file modes out of its bounding set, so the program meets the modes as
    // another user would.
    std::string asThisUser(const fs::path& program) const {
        if (::geteuid() != 0) return program.string();
        const auto wrapper = folder.path() / "modes-apply" / program.parent_path().filename() / "run";
        fs::create_directories(wrapper.parent_path());
        std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/setpriv --bounding-set -dac_override,-dac_read_search -- "
                               << host::shellSingleQuoted(program.string()) << "\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        return wrapper.string();
    }

    static bool quitCleanly(HostProgram& host) {
        const auto status = host.waitForExit(30s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    // Starts `count` hosts on one home at once, from the builds in turn: all but one end, the one
    // left serves holding the home's mark, and its lock unless `lockHeldElsewhere`, and none that
    // ended had taken over from it. It is ended at last.
    void startTogetherLeavingOne(const std::vector<fs::path>& builds, std::size_t count, const std::string& label,
                                 bool lockHeldElsewhere = false) {
        const auto lock = folder.path() / "home" / ".tamzil" / "host.lock";
        std::vector<std::unique_ptr<HostProgram>> hosts;
        for (std::size_t i = 0; i < count; ++i)
            hosts.push_back(std::make_unique<HostProgram>(builds[i % builds.size()].string(), environment("home")));
        std::set<std::size_t> ended;
        while (ended.size() + 1 < count) {
            if (awaitNextEnd(hosts, ended, 30s)) continue;
            std::string outputs;
            for (const auto& host : hosts) outputs += "--- pid " + std::to_string(host->pid()) + ":\n" + host->output();
            FAIL() << label << ": " << ended.size() << " of " << count << " hosts ended\n" << outputs;
        }
        std::size_t survivor = 0;
        while (ended.contains(survivor)) ++survivor;
        auto& serving = *hosts[survivor];
        serving.waitForLine(reconciled);
        EXPECT_TRUE(holdsLockOn(serving.pid(), platform::HostHomeClaim(lock).markFile())) << label << ":\n" << serving.output();
        EXPECT_EQ(holdsLockOn(serving.pid(), lock), !lockHeldElsewhere) << label << ":\n" << serving.output();
        for (const auto i : ended) {
            EXPECT_TRUE(hosts[i]->waitForExit(30s)) << hosts[i]->output();
            EXPECT_EQ(hosts[i]->output().find("taking over {\"count\":1,\"pids\":[" + std::to_string(serving.pid()) + "]"),
                      std::string::npos)
                << label << ": a host that ended had taken over from the one left serving:\n"
                << hosts[i]->output() << "\n--- serving:\n" << serving.output();
        }
        serving.signal(SIGTERM);
        EXPECT_TRUE(quitCleanly(serving)) << serving.output();
    }
};

// Two builds on one home: the one started later ends the other; a host of another home ends neither.
TEST_F(HostHomeProgramTest, TheNewerBuildOnAHomeEndsTheOlderAndAnotherHomesHostEndsNone) {
    HostProgram older(TAMZIL_HOST_PROGRAM, environment("home"));
    older.waitForLine(reconciled);
    HostProgram newer(otherBuild(), environment("home"));
    newer.waitForLine("another host instance is running — taking over {\"count\":1,\"pids\":[" +
                      std::to_string(older.pid()) + "]");
    EXPECT_TRUE(quitCleanly(older)) << older.output();
    newer.waitForLine(reconciled);

    HostProgram elsewhere(TAMZIL_HOST_PROGRAM, environment("other-home"));
    elsewhere.waitForLine(reconciled);
    EXPECT_EQ(elsewhere.output().find("taking over"), std::string::npos) << elsewhere.output();
    EXPECT_FALSE(newer.waitForExit(0ms)) << "the host of another home ended this one:\n" << newer.output();

    for (auto* host : {&newer, &elsewhere}) {
        host->signal(SIGTERM);
        EXPECT_TRUE(quitCleanly(*host)) << host->output();
    }
}

// Builds started on one home at the same moment: exactly one serves and every other ends. The host
// that holds the home's claim is the one the others end; a host never ends one that is still in its
// own takeover, so no two end each other, and no loser ever named the one left serving.
TEST_F(HostHomeProgramTest, BuildsStartedTogetherLeaveExactlyOneServing) {
    const std::vector<fs::path> builds = {TAMZIL_HOST_PROGRAM, otherBuild()};
    // Many rounds, bounded in all: each is a few host starts and quits.
    const auto budget = std::chrono::steady_clock::now() + 90s;
    int rounds = 0;
    for (; rounds < 3 || (rounds < 30 && std::chrono::steady_clock::now() < budget); ++rounds) {
        // The third round starts three.
        startTogetherLeavingOne(builds, rounds == 2 ? 3 : 2, "round " + std::to_string(rounds));
        if (::testing::Test::HasFailure()) break;
    }
    std::cout << rounds << " rounds\n";
}

// However many start at once, one serves: more than any count of holders one start would end. A
// few rounds, as which start ends how many holders varies.
TEST_F(HostHomeProgramTest, TenHostsStartedTogetherLeaveExactlyOneServing) {
    const std::vector<fs::path> builds = {TAMZIL_HOST_PROGRAM, otherBuild()};
    for (int round = 0; round < 3 && !::testing::Test::HasFailure(); ++round)
        startTogetherLeavingOne(builds, 10, "ten hosts, round " + std::to_string(round));
    // And with the lock held by a process that is no host: they go by the home's mark alone.
    const auto lock = folder.path() / "home" / ".tamzil" / "host.lock";
    FlockHolder holder(lock);
    ASSERT_TRUE(testing::waitFor([&] { return lockTakerOf(lock) == holder.pid(); })) << "flock never took the lock";
    if (!::testing::Test::HasFailure()) startTogetherLeavingOne(builds, 10, "ten hosts beside a lock holder", true);
}

// A process that is no host holds the home's lock: the first host serves under the home's mark and
// names that process once; the next host finds the first through the mark and ends it; the one
// serving takes the lock once that process lets it go.
TEST_F(HostHomeProgramTest, AProcessThatIsNoHostHoldingTheLockLeavesOneHostServing) {
    const auto variables = environment("held-home");
    const auto lock = folder.path() / "held-home" / ".tamzil" / "host.lock";
    FlockHolder flock(lock);
    const pid_t holder = flock.pid();
    ASSERT_TRUE(testing::waitFor([&] { return lockTakerOf(lock) == holder; })) << "flock never took the lock";
    const auto mark = platform::HostHomeClaim(lock).markFile();

    HostProgram first(TAMZIL_HOST_PROGRAM, variables);
    first.waitForLine(reconciled);
    const auto named = host::RemoteLogger::line(
        "app",
        "a process that is no host holds this home's host lock — serving under the home's mark, and taking the lock "
        "once it is let go",
        {{"file", lock.string()}, {"pid", holder}, {"command", "flock"}});
    EXPECT_EQ(countOf(first.output(), named), 1u) << first.output();
    EXPECT_TRUE(holdsLockOn(first.pid(), mark)) << first.output();

    HostProgram second(otherBuild(), variables);
    second.waitForLine("another host instance is running — taking over {\"count\":1,\"pids\":[" +
                       std::to_string(first.pid()) + "]");
    EXPECT_TRUE(quitCleanly(first)) << first.output();
    second.waitForLine(reconciled);
    EXPECT_EQ(countOf(second.output(), named), 1u) << second.output();
    EXPECT_TRUE(holdsLockOn(second.pid(), mark)) << second.output();
    EXPECT_TRUE(testing::isRunning(holder));

    flock.end();
    second.waitForLine("took this home's host lock");
    EXPECT_TRUE(holdsLockOn(second.pid(), lock)) << second.output();
    second.signal(SIGTERM);
    EXPECT_TRUE(quitCleanly(second)) << second.output();
}

// Whatever lies at the name of the home's lock file (a link, a file left by a run as root that
// this user may only read), the host opens it, and a second build still ends the first; what a
// link named is left as it was.
TEST_F(HostHomeProgramTest, ASecondBuildEndsTheFirstWhateverLiesAtTheLockFilesName) {
    const auto other = otherBuild();
    const struct {
        std::string home;
        std::function<void(const fs::path& lock, const fs::path& beside)> prepare;
    } cases[] = {
        {"linked-home",
         [](const fs::path& lock, const fs::path& beside) {
             std::ofstream(beside) << "another program's";
             fs::create_symlink(beside, lock);
         }},
        {"read-only-home",
         [](const fs::path& lock, const fs::path&) {
             std::ofstream(lock) << "";
             fs::permissions(lock, fs::perms::owner_read);
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.home);
        const auto variables = environment(row.home);
        const auto lock = folder.path() / row.home / ".tamzil" / "host.lock";
        const auto beside = folder.path() / (row.home + "-elsewhere");
        row.prepare(lock, beside);
        HostProgram older(asThisUser(TAMZIL_HOST_PROGRAM), variables);
        older.waitForLine(reconciled);
        HostProgram newer(asThisUser(other), variables);
        newer.waitForLine("another host instance is running — taking over {\"count\":1,\"pids\":[" +
                          std::to_string(older.pid()) + "]");
        EXPECT_TRUE(quitCleanly(older)) << older.output();
        newer.waitForLine(reconciled);
        EXPECT_TRUE(holdsLockOn(newer.pid(), lock)) << newer.output();
        if (fs::exists(beside)) EXPECT_EQ(readHomeFile(beside), "another program's");
        newer.signal(SIGTERM);
        EXPECT_TRUE(quitCleanly(newer)) << newer.output();
    }
}

// The home's lock file is removed (a clean-up of the state folder) or replaced by another file (a
// restore from a backup) while a host serves: the next host still finds that host, ends it and
// serves alone, under the same mark and the lock of the file now there.
TEST_F(HostHomeProgramTest, AHostWhoseLockFileWasRemovedOrReplacedIsEndedByTheNext) {
    const struct {
        std::string home;
        std::function<void(const fs::path& lock)> change;
    } cases[] = {
        {"cleaned-home", [](const fs::path& lock) { fs::remove(lock); }},
        {"restored-home",
         [](const fs::path& lock) {
             const auto restored = lock.parent_path() / "host.lock.restored";
             std::ofstream(restored) << "";
             fs::rename(restored, lock);
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.home);
        const auto variables = environment(row.home);
        const auto lock = folder.path() / row.home / ".tamzil" / "host.lock";
        HostProgram first(TAMZIL_HOST_PROGRAM, variables);
        first.waitForLine(reconciled);
        row.change(lock);
        HostProgram second(TAMZIL_HOST_PROGRAM, variables);
        second.waitForLine("another host instance is running — taking over {\"count\":1,\"pids\":[" +
                           std::to_string(first.pid()) + "]");
        EXPECT_TRUE(quitCleanly(first)) << first.output();
        second.waitForLine(reconciled);
        EXPECT_TRUE(holdsLockOn(second.pid(), platform::HostHomeClaim(lock).markFile())) << second.output();
        EXPECT_TRUE(holdsLockOn(second.pid(), lock)) << second.output();
        second.signal(SIGTERM);
        EXPECT_TRUE(quitCleanly(second)) << second.output();
    }
}

// A host of another home reaps no service of a host that still runs; once that host has gone, the
// next start reaps it.
TEST_F(HostHomeProgramTest, AnotherHomesHostLeavesARunningHostsServiceAlone) {
    HostProgram first(TAMZIL_HOST_PROGRAM, environment("first-home"));
    first.waitForLine(reconciled);
    const auto instance = instanceIdOf(first.pid());
    ASSERT_EQ(instance.size(), 36u) << "no instance mark of the first host";
    const std::string managedId = "environment:" + (folder.path() / "work").string() + ":web";
    const pid_t service = testing::startShell(testing::untilKilledCommand, {{host::ManagedServiceRecords::managedIdVariable, managedId},
                                                                {host::ManagedServiceRecords::hostInstanceVariable, instance}});
    // Whatever fails below, no stand-in outlives the case.
    struct Reaped {
        pid_t pid;
        bool done = false;
        ~Reaped() {
            if (!done) testing::killAndReap(pid);
        }
    } reaped{service};
    const std::string reaping = "reaping orphaned service " + managedId + " (pid " + std::to_string(service) + ")";

    HostProgram second(TAMZIL_HOST_PROGRAM, environment("second-home"));
    second.waitForLine(reconciled);
    EXPECT_EQ(second.output().find(reaping), std::string::npos) << second.output();
    EXPECT_TRUE(testing::isRunning(service));
    EXPECT_FALSE(first.waitForExit(0ms)) << first.output();

    // Killed, so that it leaves the service behind: a quit would end what carries its instance.
    first.signal(SIGKILL);
    EXPECT_TRUE(first.waitForExit(30s)) << first.output();
    // Any host of this user that starts now reaps it: this case's third, or one that a suite
    // running beside this one starts meanwhile.
    HostProgram third(TAMZIL_HOST_PROGRAM, environment("third-home"));
    third.waitForLine(reconciled);
    const bool ended = testing::waitFor([&] { return ::waitpid(service, nullptr, WNOHANG) == service; });
    EXPECT_TRUE(ended) << "no host reaped the gone host's service\n" << third.output();
    reaped.done = ended;

    for (auto* host : {&second, &third}) {
        host->signal(SIGTERM);
        EXPECT_TRUE(quitCleanly(*host)) << host->output();
    }
}

}  // namespace
}  // namespace tamzil::app
