// AdoptedChildReaper over real processes: which ended children of the subreaper it reaps, and when.
#include "Tamzil_Host/Processes/AdoptedChildReaper.hpp"

#include "Platform/Processes/ChildSpawner.hpp"
#include "Platform/Processes/SpawnGate.hpp"
#include "Tamzil_Host/Processes/ChildReap.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "tests/Tamzil_Host/Processes/ChildProcesses.hpp"
#include "tests/support/UntilKilled.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <vector>

namespace tamzil::host {
namespace {

namespace testing_support = tamzil::testing;

// This test process stands in for the host: its descendants' subreaper for the case.
class AdoptedChildReaperTest : public ::testing::Test {
protected:
    void SetUp() override { AdoptedChildReaper::becomeSubreaper(); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// An orphan a child left behind comes to this process; once ended it is reaped at the second look
// that finds it ended, not the first. A child a spawn of this process named as its own is left to
// that spawn's wait, ended as long.
TEST_F(AdoptedChildReaperTest, ReapsAnEndedAdoptedChildAtItsSecondLookAndLeavesTheSpawnsOwn) {
    const pid_t parent = testing_support::startShell("(" + std::string(testing_support::untilKilledCommand) + ") & exit 0");
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    std::vector<pid_t> adopted;
    ASSERT_TRUE(testing_support::waitFor([&] {
        adopted.clear();
        for (const auto& entry : ProcessTree::table())
            if (entry.parentPid == ::getpid() && entry.pid != platform::ChildSpawner::pid() &&
                testing_support::isRunning(entry.pid))
                adopted.push_back(entry.pid);
        return adopted.size() == 1;
    }));
    const pid_t orphan = adopted.front();
    const pid_t own = testing_support::startShell(testing_support::untilKilledCommand);
    ASSERT_TRUE(platform::SpawnGate::admit(own));
    for (const pid_t pid : {orphan, own}) {
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(testing_support::waitFor([&] { return ChildReap::hasEnded(pid); }));
    }

    AdoptedChildReaper reaper;
    EXPECT_TRUE(reaper.look().empty()) << "reaped at the first look that found it ended";
    EXPECT_EQ(reaper.look(), std::vector<pid_t>{orphan});
    EXPECT_EQ(::waitpid(own, &status, WNOHANG), own) << "the spawn's own child was reaped by another";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace tamzil::host
