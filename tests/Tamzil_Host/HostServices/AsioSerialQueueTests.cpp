#include "Tamzil_Host/HostServices/AsioSerialQueue.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tamzil::host {
namespace {

using namespace std::chrono_literals;

// The shape of every re-arming owner: the timer's own work cancels the timer, lets go of
// it and schedules the next one.
struct RearmingOwner {
    AsioSerialQueue& queue;
    std::shared_ptr<SerialQueue::Timer> timer;
    int firings = 0;
    std::promise<void> done;

    void rearm() {
        if (timer) timer->cancel();
        timer.reset();
        if (firings == 5) return done.set_value();
        timer = queue.schedule(SerialQueue::Seconds(0.01), [this] {
            ++firings;
            rearm();
        });
    }
};

TEST(AsioSerialQueueTest, ATimerCancelledAndReleasedByItsOwnWorkIsNotUsedAfterward) {
    AsioSerialQueue queue("tests.rearm");
    RearmingOwner owner{queue};
    queue.post([&] { owner.rearm(); });
    ASSERT_EQ(owner.done.get_future().wait_for(30s), std::future_status::ready);
    // Let the posted cancels run before the queue goes.
    queue.runSync([] {});
    EXPECT_EQ(owner.firings, 5);
}

TEST(AsioSerialQueueTest, ACancelledTimerNeverRunsAndAnUncancelledOneRunsOnce) {
    AsioSerialQueue queue("tests.cancel");
    std::atomic<int> cancelledRuns{0}, keptRuns{0};
    std::promise<void> kept;
    queue.runSync([&] {
        queue.schedule(SerialQueue::Seconds(0.05), [&] { ++cancelledRuns; })->cancel();
        queue.schedule(SerialQueue::Seconds(0.1), [&] {
            ++keptRuns;
            kept.set_value();
        });
    });
    ASSERT_EQ(kept.get_future().wait_for(30s), std::future_status::ready);
    queue.runSync([] {});
    EXPECT_EQ(cancelledRuns, 0);
    EXPECT_EQ(keptRuns, 1);
}

}  // namespace
}  // namespace tamzil::host
