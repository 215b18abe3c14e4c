// The disk-work runner: a disk that stops answering holds only its own steps, each answered with its path at its bound.
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include "Platform/Files/MountPoints.hpp"
#include "TamzilBus/BusError.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tamzil::host::DiskStep;
using tamzil::host::DiskWorkRunner;
using namespace std::chrono_literals;

// The message a step's wait ended with, or its result.
std::string outcomeOf(std::future<std::string>& pending) {
    try {
        return pending.get();
    } catch (const tamzil::bus::BusError& error) {
        return error.detail();
    }
}

bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(MountPointsTest, APathBelongsToTheDeepestMountAboveItByItsComponents) {
    const auto table = tamzil::platform::MountPoints::parse(
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 22 0:40 / /mnt/a\\040b rw - fuse.sshfs host: rw\n"
        "31 22 0:41 / /mnt/ab rw - nfs server:/x rw\n"
        "32 31 0:42 / /mnt/ab/inner rw - tmpfs tmpfs rw\n");
    EXPECT_EQ(table.mountOf("/mnt/a b/x.txt"), "/mnt/a b");
    EXPECT_EQ(table.mountOf("/mnt/ab"), "/mnt/ab");
    EXPECT_EQ(table.mountOf("/mnt/ab/inner/deep/file"), "/mnt/ab/inner");
    EXPECT_EQ(table.mountOf("/mnt/abc/file"), "/");
    EXPECT_EQ(table.mountOf("relative/path"), "/");
}

// One disk's two places hold steps the test keeps in their work: a third step of that disk
// waits in line and is answered at its (shorter) bound without running, while a step of another disk
// runs at once; the two held ones are answered at their bound too and written off, so the
// disk's next step is refused at once, until they return.
TEST(DiskWorkRunnerTest, AStuckDiskHoldsOnlyItsOwnStepsAndIsRefusedOnceItsPlacesAreWrittenOff) {
    const auto mounts = tamzil::platform::MountPoints::current();
    std::string stuckMount;
    for (const auto& point : mounts.points())
        if (point != "/") stuckMount = point;
    if (stuckMount.empty()) GTEST_SKIP() << "no mount point besides the root here";
    const std::string otherDisk = "/tamzil-disk-work-test/elsewhere";
    ASSERT_EQ(mounts.mountOf(otherDisk), "/");

    tamzil::testing::IoThread io;
    DiskWorkRunner runner({1, 2, 8});
    tamzil::platform::TimerClock::Hold clock;
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> entered{0};
    std::atomic<bool> lineRan{false};
    const auto spawn = [&](DiskStep step, std::function<std::string()> work) {
        return asio::co_spawn(io.context(), runner.run(std::move(step), std::move(work)), asio::use_future);
    };
    const std::function<std::string()> held = [opened, &entered] {
        ++entered;
        opened.wait();
        return std::string("late");
    };
    auto first = spawn({stuckMount + "/a", "a", 10s}, held);
    auto second = spawn({stuckMount + "/b", "b", 10s}, held);
    ASSERT_TRUE(eventually([&] { return entered == 2; }));
    auto inLine = spawn({stuckMount + "/c", "c", 5s}, [&lineRan] {
        lineRan = true;
        return std::string("ran");
    });
    const std::function<std::string()> quick = [] { return std::string("here"); };
    EXPECT_EQ(io.run(runner.run(DiskStep{otherDisk, "elsewhere", 10s}, quick)), "here");
    ASSERT_TRUE(clock.awaitWaits(DiskWorkRunner::boundWaitName, 4));

    clock.advance(5s);
    EXPECT_EQ(outcomeOf(inLine), DiskWorkRunner::unansweredText("c", 5s));
    EXPECT_FALSE(lineRan);
    clock.advance(5s);
    EXPECT_EQ(outcomeOf(first), DiskWorkRunner::unansweredText("a", 10s));
    EXPECT_EQ(outcomeOf(second), DiskWorkRunner::unansweredText("b", 10s));
    EXPECT_EQ(runner.writtenOffOn(stuckMount), 2u);
    auto refused = spawn({stuckMount + "/d", "d", 10s}, quick);
    EXPECT_EQ(outcomeOf(refused), DiskWorkRunner::stuckDiskText("d"));
    EXPECT_EQ(io.run(runner.run(DiskStep{otherDisk, "elsewhere", 10s}, quick)), "here");

    gate.set_value();
    ASSERT_TRUE(eventually([&] { return runner.writtenOffOn(stuckMount) == 0; }));
    EXPECT_EQ(io.run(runner.run(DiskStep{stuckMount + "/a", "a", 10s}, quick)), "here");
    EXPECT_FALSE(lineRan);
    runner.stop();
}

}  // namespace
