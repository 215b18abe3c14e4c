// The process tree over /proc: descendants, whole-tree kills with the delayed sweep, environments, child environments.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "tests/Tamzil_Host/Processes/ChildProcesses.hpp"
#include "tests/support/ChosenPid.hpp"
#include "tests/support/UntilKilled.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tamzil::host::ProcessTree;
using namespace std::chrono_literals;
namespace testing_support = tamzil::testing;

// Whether the process ignores SIGTERM, from the SigIgn mask /proc gives.
bool ignoresSigterm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

TEST(ProcessTree, ListsThisProcessAndFindsAChildsDescendants) {
    const auto pids = ProcessTree::allPids();
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_TRUE(ProcessTree::descendants(999'999'9).empty());
    EXPECT_TRUE(ProcessTree::descendants(0).empty());

    const pid_t root = testing_support::startShell("sh -c 'sleep 30; true' & sleep 30; true");
    ASSERT_TRUE(testing_support::waitFor([&] { return ProcessTree::descendants(root).size() >= 3; }));
    const auto below = ProcessTree::descendants(root);
    EXPECT_EQ(std::count(below.begin(), below.end(), root), 0);
    testing_support::killAndReap(root);
    for (const pid_t pid : below) ::kill(pid, SIGKILL);
}

TEST(ProcessTree, KillTreeEndsTheWholeTreeAndSweepsSigtermIgnorersLater) {
    const pid_t root = testing_support::startShell("sh -c \"trap '' TERM; sleep 30; true\" & sleep 30; true");
    // Ready once the trap is set and its sleep started: two processes that ignore SIGTERM.
    ASSERT_TRUE(testing_support::waitFor([&] {
        const auto below = ProcessTree::descendants(root);
        return below.size() >= 3 && std::count_if(below.begin(), below.end(), ignoresSigterm) >= 2;
    }));
    const auto below = ProcessTree::descendants(root);
    {
        // The sweep waits on the held clock until this test lets it pass.
        tamzil::platform::TimerClock::Hold hold;
        ProcessTree::killTree(root);
        int status = 0;
        ASSERT_EQ(::waitpid(root, &status, 0), root);
        // The root ended at the SIGTERM, while the TERM-ignoring sleep still waits for the sweep: a short look.
        EXPECT_FALSE(testing_support::waitFor(
            [&] { return std::none_of(below.begin(), below.end(), testing_support::isRunning); }, 200ms))
            << "the TERM-ignoring sleep waits";
        ASSERT_TRUE(hold.awaitAndExpire(ProcessTree::killSweepWaitName, 1));
        ASSERT_EQ(hold.waits().size(), 1u);
        EXPECT_EQ(hold.waits()[0].length, ProcessTree::killSweepDelay);
        ASSERT_TRUE(testing_support::waitFor([&] { return std::none_of(below.begin(), below.end(), testing_support::isRunning); }));
    }
}

// The descriptors this process holds open.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += entry.exists() ? 1 : 0;
    return count;
}

// What a kill runs on exists once prepared, as the program is at start: ending a tree or a
// group keeps no descriptor of its own, so at the descriptor limit it still works.
TEST(ProcessTree, OncePreparedAKillKeepsNoDescriptorOfItsOwnAndStillSweeps) {
    ProcessTree::prepareKillSweeps();
    const pid_t tree = testing_support::startShell(std::string("trap '' TERM; ") + tamzil::testing::untilKilledCommand);
    const pid_t group = testing_support::startShell(tamzil::testing::untilKilledCommand);
    ASSERT_TRUE(testing_support::waitFor([&] { return ignoresSigterm(tree); }));
    tamzil::platform::TimerClock::Hold hold;
    const auto before = openDescriptorCount();
    ProcessTree::killTree(tree);
    ProcessTree::endGroup(group);
    EXPECT_EQ(openDescriptorCount(), before);
    ASSERT_TRUE(hold.awaitAndExpire(ProcessTree::killSweepWaitName, 2));
    int status = 0;
    ASSERT_EQ(::waitpid(tree, &status, 0), tree);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(::waitpid(group, &status, 0), group);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// A process found earlier is ended through its pidfd, the sweep's SIGKILL too; once it has gone,
// its pid is free for another process, and the same handle signals nothing.
TEST(ProcessTree, AFoundProcessIsEndedThroughItsPidfdAndNothingOnceItHasGone) {
    const pid_t found = testing_support::startShell(std::string("trap '' TERM; ") + tamzil::testing::untilKilledCommand);
    ASSERT_TRUE(testing_support::waitFor([&] { return ignoresSigterm(found); }));
    const auto process = std::make_shared<const tamzil::platform::ProcessHandle>(tamzil::platform::ProcessHandle::open(found));
    ASSERT_TRUE(process->valid());
    EXPECT_FALSE(process->ended());
    tamzil::platform::TimerClock::Hold hold;
    ProcessTree::killTree(process);
    ASSERT_TRUE(hold.awaitAndExpire(ProcessTree::killSweepWaitName, 1));
    int status = 0;
    ASSERT_EQ(::waitpid(found, &status, 0), found);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_TRUE(process->ended());
    EXPECT_FALSE(process->signal(0));
    ProcessTree::killTree(process);
    EXPECT_EQ(hold.waits().size(), 1u) << "nothing left to sweep";
}

// Whether a SIGKILL was sent to the child: it is pending, or the child is exiting (the kernel's
// PF_EXITING in the flags of its stat) or has exited. A SIGKILL sent earlier shows at once, while
// the child's exit may still be under way.
bool sentSigkill(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return true;
    std::ifstream statusFile("/proc/" + std::to_string(child) + "/status");
    for (std::string line; std::getline(statusFile, line);)
        if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
            ((std::stoull(line.substr(7), nullptr, 16) >> (SIGKILL - 1)) & 1))
            return true;
    std::ifstream statFile("/proc/" + std::to_string(child) + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // After the command: state, parent, group, session, terminal, its group, then the flags.
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    constexpr unsigned long exiting = 0x4;
    return (std::stoul(field) & exiting) != 0;
}

// Writes the machine-wide next pid: its CTest group runs with no other beside it (RUN_SERIAL).
class ProcessTreeMachineWidePidTest : public ::testing::Test {};

// A descendant of a found process that ends before the sweep: the process that took its pid
// since gets no SIGKILL from the sweep, as the descendant was held by the pidfd taken when listed.
TEST_F(ProcessTreeMachineWidePidTest, TheSweepReachesNoProcessThatTookADescendantsPid) {
    // The child ends at the SIGTERM; the shell, which ignores it, reaps the child, then runs on
    // until the sweep's SIGKILL.
    const pid_t found = testing_support::startShell("tail -f /dev/null & trap '' TERM; wait $!; " +
                                                    std::string(tamzil::testing::untilKilledCommand));
    ASSERT_TRUE(testing_support::waitFor([&] { return ignoresSigterm(found) && ProcessTree::descendants(found).size() == 1; }));
    const pid_t descendant = ProcessTree::descendants(found)[0];
    const auto process = std::make_shared<const tamzil::platform::ProcessHandle>(tamzil::platform::ProcessHandle::open(found));
    ASSERT_TRUE(process->valid());
    tamzil::platform::TimerClock::Hold hold;
    ProcessTree::killTree(process);
    ASSERT_TRUE(testing_support::waitFor([&] { return !testing_support::isRunning(descendant); }));
    const pid_t successor = tamzil::testing::untilKilledWithPid(descendant);
    if (successor < 0) {
        testing_support::killAndReap(found);
        GTEST_SKIP() << "the next pid cannot be chosen here";
    }
    ASSERT_TRUE(hold.awaitAndExpire(ProcessTree::killSweepWaitName, 1));
    int status = 0;
    // The found process is signalled last: once it has ended, the sweep has passed the descendant.
    ASSERT_EQ(::waitpid(found, &status, 0), found);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(sentSigkill(successor)) << "the process that took the descendant's pid was killed";
    testing_support::killAndReap(successor);
}

TEST(ProcessTree, RefusesTheHostAndSystemPids) {
    for (const pid_t pid : {0, 1, ::getpid(), ::getpgrp()}) EXPECT_TRUE(ProcessTree::isProtected(pid)) << pid;
    ProcessTree::killTree(::getpid());  // must not end this test
    ProcessTree::signalGroup(::getpgrp(), SIGTERM);
    SUCCEED();
}

TEST(ProcessTree, ParsesEnvironmentBlocks) {
    using namespace std::string_literals;
    const auto parsed = ProcessTree::parseEnvironmentBlock("A=b=c\0noequals\0\0B=1\0B=2\0BAD=\xff\0LAST=x"s);
    const std::map<std::string, std::string> expected{{"A", "b=c"}, {"B", "2"}, {"LAST", "x"}};
    EXPECT_EQ(parsed, expected);
    EXPECT_TRUE(ProcessTree::environment(999'999'9).empty());

    const pid_t child = testing_support::startShell("exec sleep 30", {{"TAMZIL_PROBE", "x=y"}});
    // One reading serves both checks: while the shell execs, /proc shows no environment.
    std::map<std::string, std::string> seen;
    ASSERT_TRUE(testing_support::waitFor([&] {
        seen = ProcessTree::environment(child);
        return seen.count("TAMZIL_PROBE") == 1;
    }));
    EXPECT_EQ(seen.at("TAMZIL_PROBE"), "x=y");
    testing_support::killAndReap(child);
}

TEST(ChildProcessEnvironment, PutsTheToolFoldersFirstAndKeepsEachEntryOnce) {
    const auto env = tamzil::host::childProcessEnvironment({{"HOME", "/h/"}, {"PATH", "/usr/bin::/custom:/opt/homebrew/bin"}, {"LANG", "C"}}, "/unused");
    EXPECT_EQ(env.at("PATH"),
              "/h//.local/bin:/h//.npm-global/bin:/h//.bun/bin:/h//.cargo/bin:/opt/homebrew/bin:/opt/homebrew/sbin:"
              "/usr/local/bin:/usr/local/sbin:/usr/bin:/bin:/usr/sbin:/sbin:/custom");
    EXPECT_EQ(env.at("HOME"), "/h/");
    EXPECT_EQ(env.at("LANG"), "C");

    const auto homeless = tamzil::host::childProcessEnvironment({}, "/home/me");
    EXPECT_EQ(homeless.at("HOME"), "/home/me");
    EXPECT_EQ(homeless.at("PATH").substr(0, 23), "/home/me/.local/bin:/ho");
}

}  // namespace
