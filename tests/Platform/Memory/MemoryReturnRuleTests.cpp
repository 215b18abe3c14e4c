// Tests of when the allocator's free memory goes back: the rule fed readings, and the watch on a clock the test steps.
#include "Platform/Memory/FreedMemoryWatch.hpp"
#include "Platform/Memory/MemoryReturnRule.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

using tamzil::platform::FreedMemory;
using tamzil::platform::FreedMemoryWatch;
using tamzil::platform::MemoryReturnRule;
using tamzil::platform::TimerClock;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;

// One check: resident and free MiB, the processor time spent since the check before, and
// what a trim leaves resident.
struct Check {
    std::size_t residentMiB;
    std::size_t freeMiB;
    std::chrono::milliseconds spent;
    std::size_t residentAfterTrimMiB = 0;
};

constexpr auto busy = 1500ms;  // most of a core over a check's two seconds
constexpr auto quiet = 10ms;

struct Trims {
    // The indexes of the checks at which a trim ran, and of those that asked for the free bytes.
    std::vector<int> at;
    std::vector<int> freeBytesAsked;
};

Trims trimsOver(const std::vector<Check>& checks, MemoryReturnRule::Settings settings = MemoryReturnRule::hostSettings) {
    MemoryReturnRule rule(settings);
    std::chrono::nanoseconds processor{0};
    Trims trims;
    for (int i = 0; i < static_cast<int>(checks.size()); ++i) {
        const Check& check = checks[i];
        processor += check.spent;
        const auto freeBytes = [&] {
            trims.freeBytesAsked.push_back(i);
            return check.freeMiB * MiB;
        };
        if (!rule.due(FreedMemory::Reading{check.residentMiB * MiB, processor}, freeBytes)) continue;
        trims.at.push_back(i);
        rule.returned(check.residentAfterTrimMiB * MiB);
    }
    return trims;
}

std::vector<Check> repeated(int times, Check check) { return std::vector<Check>(times, check); }

std::vector<Check> joined(std::initializer_list<std::vector<Check>> parts) {
    std::vector<Check> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct RuleCase {
    std::string name;
    std::vector<Check> checks;
    std::vector<int> trims;
};

void PrintTo(const RuleCase& ruleCase, std::ostream* out) { *out << ruleCase.name; }

class MemoryReturnRuleCases : public ::testing::TestWithParam<RuleCase> {};

TEST_P(MemoryReturnRuleCases, TrimsOnlyAtTheChecksItShould) {
    EXPECT_EQ(trimsOver(GetParam().checks).at, GetParam().trims);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, MemoryReturnRuleCases,
    ::testing::Values(
        // Large reads one after another reuse the same freed buffers: memory stays near its rest,
        // whether the caller is busy or pauses between reads.
        RuleCase{"aSequentialCallerNeverTriggersOne",
                 joined({{{100, 5, quiet}}, repeated(30, {125, 20, busy}), repeated(30, {125, 20, quiet})}),
                 {}},
        // A burst of large replies: once it is over the first quiet check trims, and the free
        // bytes the trim already gave back (still counted free by the allocator) are not trimmed for again.
        RuleCase{"aBurstOfLargeRepliesIsReturnedOnceItIsOver",
                 joined({{{100, 5, quiet}}, repeated(3, {1700, 1500, busy}), {{1700, 1600, quiet, 110}},
                         repeated(10, {110, 1600, quiet})}),
                 {4}},
        // Small replies with large work inside (searches, git), or one long call still in flight:
        // what counts is what the allocator holds, never the replies or the calls.
        RuleCase{"smallRepliesWithLargeWorkInsideAreReturnedToo",
                 joined({{{100, 5, quiet}}, {{400, 290, busy}}, {{400, 300, quiet, 105}}, repeated(5, {105, 300, quiet})}),
                 {2}},
        // Memory that stays in use is no reason to trim, however quiet the process.
        RuleCase{"liveMemoryIsNeverTrimmedFor", joined({{{100, 5, quiet}}, repeated(20, {400, 10, quiet})}), {}},
        // A process busy the whole time still gets its memory back, after ten grown checks.
        RuleCase{"aProcessThatStaysBusyTrimsAfterTenGrownChecks",
                 joined({{{100, 5, quiet}}, repeated(9, {700, 600, busy}), {{700, 600, busy, 690}}, repeated(15, {700, 600, busy})}),
                 {10}},
        // A second burst after the first is returned again.
        RuleCase{"eachBurstIsReturnedOnce",
                 joined({{{100, 5, quiet}}, {{800, 700, busy}}, {{800, 700, quiet, 110}}, repeated(3, {110, 700, quiet}),
                         {{900, 790, busy}}, {{900, 790, quiet, 112}}, repeated(3, {112, 790, quiet})}),
                 {2, 7}}),
    [](const auto& info) { return info.param.name; });

TEST(MemoryReturnRule, TheAllocatorIsAskedForItsFreeBytesOnlyOnceResidentMemoryHasGrown) {
    const auto checks = joined({{{100, 5, quiet}}, repeated(5, {120, 20, busy}), {{200, 150, busy}}, {{200, 150, quiet, 110}},
                                repeated(3, {110, 150, quiet})});
    const Trims trims = trimsOver(checks);
    EXPECT_EQ(trims.at, std::vector<int>{7});
    EXPECT_EQ(trims.freeBytesAsked, (std::vector<int>{6, 7}));
}

TEST(MemoryReturnRule, SettingsForAnotherIntervalKeepTheShareOfACoreAndTheBusyWait) {
    const auto every50ms = MemoryReturnRule::hostSettingsEvery(std::chrono::milliseconds(50));
    EXPECT_EQ(every50ms.growthBytes, MemoryReturnRule::hostSettings.growthBytes);
    EXPECT_EQ(every50ms.quietProcessorTime, MemoryReturnRule::hostSettings.quietProcessorTime / 40);
    EXPECT_EQ(every50ms.checksBeforeBusyReturn, MemoryReturnRule::hostSettings.checksBeforeBusyReturn * 40);
    // Busy at a whole core: a 50 ms check spends 50 ms, never quiet; the trim waits the host's twenty seconds.
    const auto checks = joined({{{100, 5, 0ms}}, repeated(450, {700, 600, 50ms, 690})});
    EXPECT_EQ(trimsOver(checks, every50ms).at, std::vector<int>{400});
}

// What the watch's fake probe reads and how its trims went; the test sets the reading between checks.
struct FakeAllocator {
    std::mutex mutex;
    FreedMemory::Reading reading;
    std::size_t freeHeld = 0;
    std::size_t residentAfterTrim = 0;
    int reads = 0;
    int trims = 0;
    int trimsOffThePool = 0;

    FreedMemoryWatch::Probe probe(boost::asio::thread_pool& pool) {
        return FreedMemoryWatch::Probe{[this] {
                                           std::lock_guard lock(mutex);
                                           ++reads;
                                           return reading;
                                       },
                                       [this] {
                                           std::lock_guard lock(mutex);
                                           return freeHeld;
                                       },
                                       [this, &pool] {
                                           std::lock_guard lock(mutex);
                                           ++trims;
                                           if (!pool.get_executor().running_in_this_thread()) ++trimsOffThePool;
                                           reading.residentBytes = residentAfterTrim;
                                       }};
    }
    void set(std::size_t residentMiB, std::size_t freeMiB, std::chrono::milliseconds spent) {
        std::lock_guard lock(mutex);
        reading.residentBytes = residentMiB * MiB;
        freeHeld = freeMiB * MiB;
        reading.processorTime += spent;
    }
};

TEST(FreedMemoryWatch, ChecksOnTheStepsOfItsClockAndTrimsOnceABurstIsOverOnTheBlockingPool) {
    boost::asio::thread_pool pool(2);
    FakeAllocator allocator;
    allocator.residentAfterTrim = 110 * MiB;
    allocator.set(100, 5, quiet);
    const char* name = "freed memory check";
    {
        TimerClock::Hold hold;
        const auto watch = FreedMemoryWatch::create(pool, allocator.probe(pool));
        watch->start();
        std::size_t waits = 0;
        // Lets the next check run and waits for the one after it to be armed.
        const auto step = [&] {
            ASSERT_TRUE(hold.awaitAndExpire(name, ++waits));
            ASSERT_TRUE(hold.awaitWaits(name, waits + 1));
        };
        step();  // the rest
        for (int i = 0; i < 3; ++i) {
            allocator.set(1700, 1500, busy);
            step();
        }
        EXPECT_EQ(watch->returns(), 0u);
        allocator.set(1700, 1600, quiet);
        step();
        EXPECT_EQ(watch->returns(), 1u);
        for (int i = 0; i < 5; ++i) {
            allocator.set(110, 1600, quiet);
            step();
        }
        EXPECT_EQ(watch->returns(), 1u);
        watch->stop();
        const auto armed = hold.waits().size();
        pool.join();
        EXPECT_EQ(hold.waits().size(), armed);
    }
    EXPECT_EQ(allocator.trims, 1);
    EXPECT_EQ(allocator.trimsOffThePool, 0);
    // Each check reads once, and the trim once more for what it left.
    EXPECT_EQ(allocator.reads, 10 + 1);
}

}  // namespace
