// The quit's listing below the host over real processes: what a child detached is in it, what did not descend is not, and its signals go through pidfds.
#include "Tamzil_Host/Processes/HeldDescendants.hpp"

#include "Tamzil_Host/Processes/AdoptedChildReaper.hpp"
#include "Tamzil_Host/Processes/HostInstance.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "tests/Tamzil_Host/Processes/ChildProcesses.hpp"
#include "tests/support/ChosenPid.hpp"
#include "tests/support/UntilKilled.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace tamzil::host {
namespace {

namespace testing_support = tamzil::testing;

// Whether the process ends (a zombie counts) within the case's deadline.
bool ends(pid_t pid) {
    const int end = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (end < 0) return true;
    pollfd ended{end, POLLIN, 0};
    int ready = -1;
    do {
        ready = ::poll(&ended, 1, 30'000);
    } while (ready < 0 && errno == EINTR);
    ::close(end);
    return ready == 1;
}

bool holds(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// A stand-in for the host: a shell that made itself its descendants' subreaper before its exec,
// as the host does at its start.
pid_t startSubreaperShell(const std::string& script) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        AdoptedChildReaper::becomeSubreaper();
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The children of the pid, as the table has them now.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : ProcessTree::table())
        if (entry.parentPid == parent) children.push_back(entry.pid);
    return children;
}

// The stand-in host keeps one child of its own, and one that a child of it detached (its parent
// ended at once); a process the case itself starts with the host's instance entry in its
// environment, as a user service that was handed the variable would hold it, did not descend from
// the host. The listing holds the first two, whose SIGKILL ends them, and not the third.
TEST(HeldDescendants, ListsWhatTheHostsChildrenDetachedAndNothingThatDidNotDescendFromIt) {
    const pid_t host = startSubreaperShell("tail -f /dev/null & (tail -f /dev/null &); wait");
    std::vector<pid_t> hostChildren;
    // The detached one's parent has ended and handed it to the host: two children, no grandchild.
    ASSERT_TRUE(testing_support::waitFor([&] {
        hostChildren = childrenOf(host);
        return hostChildren.size() == 2 && ProcessTree::descendants(host).size() == 2 &&
               std::all_of(hostChildren.begin(), hostChildren.end(), testing_support::isRunning);
    }));
    const pid_t outsider = testing_support::startShell(
        testing_support::untilKilledCommand, {{HostInstance::variable, HostInstance::id()}});
    ASSERT_TRUE(testing_support::waitFor([&] { return ProcessTree::environment(outsider).count(HostInstance::variable) == 1; }));

    auto listed = HeldDescendants::list(host);
    auto pids = listed.pids();
    std::sort(pids.begin(), pids.end());
    std::sort(hostChildren.begin(), hostChildren.end());
    EXPECT_EQ(pids, hostChildren);
    EXPECT_FALSE(holds(pids, outsider));
    listed.signal(SIGKILL);
    for (const pid_t child : hostChildren) EXPECT_TRUE(ends(child)) << child;
    EXPECT_TRUE(testing_support::isRunning(outsider));
    testing_support::killAndReap(outsider);
    testing_support::killAndReap(host);
}

// Writes the machine-wide next pid: its CTest group runs with no other beside it (RUN_SERIAL).
class HeldDescendantsMachineWidePidTest : public ::testing::Test {};

// A listed process ends and another takes its pid before the signal: the signal goes through the
// pidfd taken at the listing, so the one that took the pid gets nothing.
TEST_F(HeldDescendantsMachineWidePidTest, TheSignalReachesNoProcessThatTookAListedPid) {
    const pid_t child = testing_support::startShell(testing_support::untilKilledCommand);
    ASSERT_TRUE(testing_support::waitFor([&] { return testing_support::isRunning(child); }));
    const auto listed = HeldDescendants::list(::getpid());
    ASSERT_TRUE(holds(listed.pids(), child));
    testing_support::killAndReap(child);
    const pid_t successor = testing_support::untilKilledWithPid(child);
    if (successor < 0) GTEST_SKIP() << "the next pid cannot be chosen here";
    listed.signal(SIGTERM);
    // The successor keeps SIGTERM blocked: one sent to it would stay pending.
    EXPECT_EQ(testing_support::pendingSignals(successor) & (1ULL << (SIGTERM - 1)), 0ULL)
        << "the process that took the listed pid got the signal";
    testing_support::killAndReap(successor);
}

}  // namespace
}  // namespace tamzil::host
