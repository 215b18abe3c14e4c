// DetachedChildSweep over real processes: which it finds by their environment, and when each gets which signal.
#include "Tamzil_Host/App/DetachedChildSweep.hpp"

#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "tests/Tamzil_Host/Processes/ChildProcesses.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/UntilKilled.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tamzil::app {
namespace {

constexpr const char* variable = "TAMZIL_SWEEP_CASE";

// Whether the process ends (a zombie counts) within the case's deadline.
bool ends(pid_t pid) {
    const int end = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (end < 0) return true;
    pollfd ended{end, POLLIN, 0};
    const bool done = ::poll(&ended, 1, 30'000) == 1;
    ::close(end);
    return done;
}

bool holds(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// Whatever the case leaves ends with it.
struct Started {
    std::vector<pid_t> pids;
    pid_t start(const std::string& script, const std::map<std::string, std::string>& environment) {
        pids.push_back(testing::startShell(script, environment));
        return pids.back();
    }
    ~Started() {
        for (const pid_t pid : pids) testing::killAndReap(pid);
    }
};

// A stand-in for the host and its processes. One that left the host's tree gets SIGTERM at the
// first look; one still below the host is left to the tree's end until the kill; at the kill,
// every one carrying the entry gets SIGKILL, one that ignores SIGTERM too. A process whose
// entry names another id, or a longer one, or holds the entry's text as the value of another
// variable, is no process of this host's.
TEST(DetachedChildSweep, TermsWhatLeftTheTreeFirstKillsEveryCarrierAtTheEndAndLeavesOthersWork) {
    const std::string id = "CASE-" + std::to_string(::getpid());
    const std::string entry = std::string(variable) + "=" + id;
    Started started;
    const pid_t host = started.start("tail -f /dev/null & wait", {{variable, id}});
    const pid_t detached = started.start(testing::untilKilledCommand, {{variable, id}});
    const pid_t stubborn = started.start("trap '' TERM; exec tail -f /dev/null", {{variable, id}});
    const pid_t otherHosts = started.start(testing::untilKilledCommand, {{variable, "CASE-other"}});
    const pid_t longerId = started.start(testing::untilKilledCommand, {{variable, id + "0"}});
    const pid_t inAValue = started.start(testing::untilKilledCommand, {{"TAMZIL_OTHER", entry}});
    std::vector<pid_t> below;
    ASSERT_TRUE(testing::eventually([&] { return !(below = host::ProcessTree::descendants(host)).empty(); }));
    const pid_t belowHost = below.front();
    // Each has become its program, the environment it carries read as its own.
    for (const pid_t pid : {detached, stubborn, otherHosts, longerId, inAValue, belowHost})
        ASSERT_TRUE(testing::eventually([&] { return testing::isRunning(pid) && host::ProcessTree::environment(pid).size() > 0; }));

    DetachedChildSweep sweep(entry, host);
    sweep.begin();
    ASSERT_TRUE(testing::eventually([&] { return sweep.looksDone() >= 1; }));
    EXPECT_TRUE(ends(detached));
    const auto found = sweep.foundRunning();
    EXPECT_TRUE(holds(found, stubborn));
    EXPECT_TRUE(holds(found, belowHost));
    EXPECT_TRUE(testing::isRunning(belowHost)) << "one below the host was ended ahead of its tree";
    EXPECT_FALSE(holds(found, host)) << "the host itself is no find";

    sweep.killFound();
    EXPECT_TRUE(ends(stubborn));
    EXPECT_TRUE(ends(belowHost));
    ASSERT_TRUE(testing::eventually([&] { return sweep.looksDone() >= 2; }));
    for (const pid_t pid : {otherHosts, longerId, inAValue}) EXPECT_TRUE(testing::isRunning(pid)) << pid;
}

}  // namespace
}  // namespace tamzil::app
