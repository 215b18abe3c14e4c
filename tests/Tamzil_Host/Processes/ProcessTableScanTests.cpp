// The bounded process-table scan: a look-up held in the kernel costs one thread, once, and the other processes are read.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/ProcessTableScan.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tamzil::host::ProcessTableScan;
using tamzil::host::ProcessTree;
using namespace std::chrono_literals;

using Scan = ProcessTableScan::Outcome<std::size_t>;

// The look-up of one chosen process waits as a read of its entries does while that process holds
// them (its exec lock, its memory map): on a disk whose reads do not answer until it is released.
struct HeldLookUp {
    tamzil::testing::FuseMirror disk;
    const pid_t held = ::getppid();
    const std::vector<pid_t> pids{held, ::getpid()};

    HeldLookUp() {
        std::ofstream(disk.backing() / "entries") << "data";
        disk.hang("read", "/entries");
    }
    ~HeldLookUp() { disk.release(); }

    std::function<std::optional<std::size_t>(pid_t)> lookUp() const {
        return [held = held, file = disk.root() / "entries"](pid_t pid) -> std::optional<std::size_t> {
            if (pid != held) return ProcessTree::environment(pid).size();
            std::ifstream entries(file);
            std::string text;
            std::getline(entries, text);
            return text.size();
        };
    }

    std::future<Scan> scan(ProcessTableScan::Limits limits = {}) {
        return std::async(std::launch::async, [this, limits] { return ProcessTableScan::run<std::size_t>(pids, lookUp(), limits); });
    }

    // A scan that does not end waits on the disk: it is let go before the case fails.
    Scan ended(std::future<Scan>& scan) {
        if (scan.wait_for(30s) == std::future_status::ready) return scan.get();
        disk.release();
        scan.wait();
        throw std::runtime_error("the scan did not end");
    }
};

TEST(ProcessTableScan, ALookUpHeldInTheKernelIsPassedOverOnceAndTheOthersAreRead) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    const auto writtenOffBefore = ProcessTableScan::writtenOffNow();
    {
        HeldLookUp held;
        tamzil::platform::TimerClock::Hold hold;
        auto first = held.scan();
        // The first look-up waits in the kernel; then its bound passes.
        ASSERT_TRUE(held.disk.waitUntilBlocked(1));
        ASSERT_TRUE(hold.awaitAndExpire(ProcessTableScan::lookUpWaitName, 1));
        const auto once = held.ended(first);
        EXPECT_EQ(once.passedOver, std::vector<pid_t>{held.held});
        EXPECT_EQ(once.newlyPassedOver, std::vector<pid_t>{held.held});
        ASSERT_EQ(once.found.size(), 1u);
        EXPECT_EQ(once.found[0].first, ::getpid());
        EXPECT_GT(once.found[0].second, 0u);
        EXPECT_TRUE(once.complete);
        EXPECT_EQ(ProcessTableScan::writtenOffNow(), writtenOffBefore + 1);

        // Scanned again while that look-up is still in the kernel: passed over at once, not to
        // be said again, and no second thread is written off for it.
        auto second = held.scan();
        const auto again = held.ended(second);
        EXPECT_EQ(again.passedOver, std::vector<pid_t>{held.held});
        EXPECT_TRUE(again.newlyPassedOver.empty());
        EXPECT_EQ(again.found.size(), 1u);
        EXPECT_EQ(held.disk.blocked(), 1);
        EXPECT_EQ(ProcessTableScan::writtenOffNow(), writtenOffBefore + 1);
    }
    // Once the disk answered, the written-off look-up came back and holds nothing.
    EXPECT_TRUE(tamzil::testing::eventually([&] { return ProcessTableScan::writtenOffNow() == writtenOffBefore; }));
}

// While the cap of written-off look-ups is reached, a scan reads nothing more and says it is not complete.
TEST(ProcessTableScan, AtTheCapAScanEndsWithWhatItHas) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    const auto writtenOffBefore = ProcessTableScan::writtenOffNow();
    {
        HeldLookUp held;
        tamzil::platform::TimerClock::Hold hold;
        ProcessTableScan::Limits limits;
        limits.writtenOffCap = writtenOffBefore + 1;
        auto first = held.scan(limits);
        ASSERT_TRUE(held.disk.waitUntilBlocked(1));
        ASSERT_TRUE(hold.awaitAndExpire(ProcessTableScan::lookUpWaitName, 1));
        const auto capped = held.ended(first);
        EXPECT_FALSE(capped.complete);
        EXPECT_TRUE(capped.found.empty());
        auto second = held.scan(limits);
        const auto refused = held.ended(second);
        EXPECT_FALSE(refused.complete);
        EXPECT_TRUE(refused.found.empty());
        EXPECT_EQ(held.disk.blocked(), 1);
    }
    EXPECT_TRUE(tamzil::testing::eventually([&] { return ProcessTableScan::writtenOffNow() == writtenOffBefore; }));
}

}  // namespace
