// Leases that meet a root still starting or going: they wait without a pool thread, and a release never waits.
#include "Platform/FileEvents/InotifyWatchLimit.hpp"
#include "Platform/Files/UserDefaults.hpp"
#include "Tamzil_Host/Watchers/ClientLeaseStore.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "tests/Tamzil_Host/Watchers/WatcherFixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::watchers::testing {
namespace {

namespace asio = boost::asio;

std::size_t linesContaining(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

template <class T>
bool isReady(std::future<T>& future, std::chrono::milliseconds wait = 0ms) {
    return future.wait_for(wait) == std::future_status::ready;
}

// Holds the thread that writes the first log line holding `text` until released (at the
// latest when it goes out of scope, so a failed expectation never leaves the walk held).
class WalkHold {
public:
    WalkHold(std::shared_ptr<platform::CapturingSystemLog> log, std::string text) : log_(std::move(log)) {
        // What the held thread touches is its own, so it may still be returning once the hold is gone.
        auto state = state_;
        std::weak_ptr<platform::CapturingSystemLog> weakLog = log_;
        log_->setObserver([state, weakLog, text = std::move(text)] {
            const auto log = weakLog.lock();
            if (!log || state->held || linesContaining(log->lines(), text) == 0 || state->held.exchange(true)) return;
            state->reached.set_value();
            state->released.wait();
        });
    }
    ~WalkHold() {
        release();
        log_->setObserver(nullptr);
    }
    bool reached() { return reachedFuture_.wait_for(30s) == std::future_status::ready; }
    void release() {
        if (!releasedHere_) state_->release.set_value();
        releasedHere_ = true;
    }

private:
    struct State {
        std::atomic<bool> held{false};
        std::promise<void> reached;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::future<void> reachedFuture_ = state_->reached.get_future();
    std::shared_ptr<platform::CapturingSystemLog> log_;
    bool releasedHere_ = false;
};

class WatcherLeaseWaitTest : public WatcherTest {
protected:
    // A tree of more folders than a watch limit of 50 lets one root hold.
    void makeWideTree() const {
        for (int i = 0; i < 60; ++i) std::filesystem::create_directories(root + "/d" + std::to_string(i));
    }

    // A root of 41 folders watched whole before the workspace's root (an agent's lease, walked
    // and loaded): the workspace root's start takes back half of it, and the line that says so
    // is written on the thread of that start (where a test holds it). The registry's limit is 50.
    void watchAFirstRoot() {
        for (int i = 0; i < 40; ++i) std::filesystem::create_directories(root + "/b/d" + std::to_string(i));
        registry->acquireLease(root + "/b", workspace());
        ASSERT_TRUE(waitUntil([&] {
            const auto state = registry->streamState(root + "/b");
            return state && !state->walking && registry->initialSyncComplete(root + "/b");
        }));
        ASSERT_EQ(registry->streamState(root + "/b")->watches, 41u);
    }
    std::string takenBack() const {
        return "inotify watch limit reached (max_user_watches 50: 2 roots share 45, this one holds at most 22; 5 are "
               "left for others) under " + root + "/b; folders beyond it are not watched";
    }

    std::future<bus::BusRpcReply> watchStart(const std::string& device) {
        bus::BusRequestContext context;
        context.fromDevice = device;
        v1::fs::WatchStartRequest request;
        *request.mutable_workspace() = workspace();
        const auto rows = registry->methodRows();
        return asio::co_spawn(io.executor(), rows.at("watch_start")(request.SerializeAsString(), context, "user1"),
                              asio::use_future);
    }

    // Whether work posted to the registry's pool runs (within the deadline).
    bool poolServesOtherWork() {
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        asio::post(*narrowPool, [ran] { ran->set_value(); });
        return done.wait_for(30s) == std::future_status::ready;
    }

    static std::string outcomeOf(std::future<bus::BusRpcReply>& call) {
        try {
            v1::fs::WatchStartResponse response;
            if (!response.ParseFromString(call.get().payload)) return "undecodable";
            return response.watch_id().size() == 36 ? "granted" : "granted without an id";
        } catch (const host::BrokerError& error) {
            return error.message();
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
    }
};

// On a pool of two threads, one starts the root for its first lease (held where the start takes
// watches back from another root, or where it fails) and the other stays free: further leases
// of the root wait without a thread while other work of the pool runs, then all are granted, or
// all fail with the start's failure; the root is started once either way.
TEST_F(WatcherLeaseWaitTest, LeasesWaitingForARootsStartHoldNoPoolThread) {
    makeWideTree();
    struct Case {
        const char* name;
        bool startFails;  // the limit leaves the root no watch
        std::string heldAt;
        std::string outcome;
    };
    const std::string refused = "FSEventStreamCreate returned nil: inotify watch limit reached (max_user_watches 50 "
                                "met with 50 watches of this host); " + root + " cannot be watched until another watch ends";
    const std::vector<Case> cases = {
        {"granted", false, "", "granted"},
        {"failed", true, "file event stream failed", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plainLog->clear();
        WatcherRegistry::Timing timing;
        timing.watchLimit = platform::InotifyWatchLimit::standIn(50);
        if (c.startFails)
            while (timing.watchLimit->take()) {
            }
        makeRegistry(timing, 2);
        if (!c.startFails) watchAFirstRoot();
        const std::string heldAt = c.startFails ? c.heldAt : takenBack();
        WalkHold hold(plainLog, heldAt);
        auto first = watchStart("phoneA");
        ASSERT_TRUE(hold.reached()) << ::testing::PrintToString(plainLines());

        std::vector<std::future<bus::BusRpcReply>> later;
        for (const auto* device : {"phoneB", "phoneC", "phoneD"}) later.push_back(watchStart(device));
        EXPECT_TRUE(waitUntil([&] { return registry->leasesWaitingFor(root) == 3; }))
            << registry->leasesWaitingFor(root) << " leases wait for the start";
        EXPECT_TRUE(poolServesOtherWork()) << "the waiting leases hold the pool";
        for (auto& call : later) EXPECT_FALSE(isReady(call)) << "a lease was answered before the start ended";

        hold.release();
        EXPECT_EQ(outcomeOf(first), c.outcome);
        for (auto& call : later) {
            ASSERT_TRUE(isReady(call, 30s));
            EXPECT_EQ(outcomeOf(call), c.outcome);
        }
        EXPECT_EQ(linesContaining(plainLines(), heldAt), 1u) << ::testing::PrintToString(plainLines());
        auto devices = registry->watchingDeviceIds(workspace());
        std::sort(devices.begin(), devices.end());
        const std::vector<std::string> watching = {"phoneA", "phoneB", "phoneC", "phoneD"};
        EXPECT_EQ(devices, c.startFails ? std::vector<std::string>() : watching);
        registry->stopAll();
    }
}

// The last lease of a root released while it starts is answered at once; the start's end
// tears the root down, and a lease asked meanwhile starts it anew.
TEST_F(WatcherLeaseWaitTest, ReleasingARootThatStillStartsWaitsForNothing) {
    makeWideTree();
    WatcherRegistry::Timing timing;
    timing.watchLimit = platform::InotifyWatchLimit::standIn(50);
    makeRegistry(timing, 2);
    watchAFirstRoot();
    const std::string heldAt = takenBack();
    std::future<std::string> first;
    {
        WalkHold hold(plainLog, heldAt);
        WatcherRegistry::LeaseRequest request{root, workspace(), std::nullopt, std::nullopt, std::nullopt,
                                              "FIRST-LEASE", std::nullopt};
        first = asio::co_spawn(io.executor(), registry->awaitLease(std::move(request)), asio::use_future);
        ASSERT_TRUE(hold.reached()) << ::testing::PrintToString(plainLines());
        auto again = watchStart("phoneB");
        ASSERT_TRUE(waitUntil([&] { return registry->leasesWaitingFor(root) == 1; }));

        v1::fs::WatchStopRequest stop;
        stop.set_watch_id("FIRST-LEASE");
        auto stopped = asio::co_spawn(io.executor(), registry->watchStop(stop), asio::use_future);
        ASSERT_TRUE(isReady(stopped, 30s)) << "the release waited for the start";
        EXPECT_TRUE(stopped.get().stopped());
        EXPECT_FALSE(isReady(again));

        hold.release();
        EXPECT_EQ(first.get(), "FIRST-LEASE");
        ASSERT_TRUE(isReady(again, 30s));
        EXPECT_EQ(outcomeOf(again), "granted");
    }
    // phoneB's lease started the root anew.
    EXPECT_TRUE(registry->streamState(root).has_value());
    EXPECT_EQ(registry->watchingDeviceIds(workspace()), std::vector<std::string>{"phoneB"});
    waitForInitialSync(root);
}

// A stored lease that comes back at bus up while a phone's lease starts its root waits for
// that start without a pool thread, then is restored.
TEST_F(WatcherLeaseWaitTest, AStoredLeaseRestoredWhileItsRootStartsHoldsNoPoolThread) {
    makeWideTree();
    std::string bytes;
    workspace().SerializeToString(&bytes);
    const auto inAnHour = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::system_clock::now() + 1h).time_since_epoch()).count();
    platform::UserDefaults(home / "config" / "defaults.json")
        .set(ClientLeaseStore::key,
             ClientLeaseStore::encode({{"STORED", root, bytes, "user1.phoneB", "phoneB", inAnHour}}));
    WatcherRegistry::Timing timing;
    timing.watchLimit = platform::InotifyWatchLimit::standIn(50);
    makeRegistry(timing, 2);
    watchAFirstRoot();
    WalkHold hold(plainLog, takenBack());
    auto first = watchStart("phoneA");
    ASSERT_TRUE(hold.reached()) << ::testing::PrintToString(plainLines());

    registry->restoreClientLeasesSoon("user1");
    EXPECT_TRUE(waitUntil([&] { return registry->leasesWaitingFor(root) == 1; }));
    EXPECT_TRUE(poolServesOtherWork()) << "the restore holds the pool";
    hold.release();
    EXPECT_EQ(outcomeOf(first), "granted");
    const std::string restored = "[Watch] restored client watch on " + root + " for device phoneB";
    EXPECT_TRUE(waitUntil([&] { return linesContaining(plainLines(), restored) == 1; }))
        << ::testing::PrintToString(plainLines());
    auto devices = registry->watchingDeviceIds(workspace());
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, (std::vector<std::string>{"phoneA", "phoneB"}));
}

}  // namespace
}  // namespace tamzil::watchers::testing
