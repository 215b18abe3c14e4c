// What the watcher suites share: a workspace on disk, a registry over real inotify, SQLite and git, and a recorder of what it sends.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"
#include "tests/Tamzil_Host/Git/GitTestSupport.hpp"
#include "tamzil/v1/agent/agent.pb.h"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::watchers::testing {

using namespace std::chrono_literals;

// Keeps every item the registry hands to the bus session.
class RecordingWatcherPublishing final : public host::BusPublishing {
public:
    struct Item {
        std::string userId;
        std::string deviceId;  // "" for a stream frame
        std::string event;     // the device-queue item, or the stream subject
        std::string payload;
        std::string coalescingKey;
    };

    boost::asio::awaitable<void> publishStream(std::string userId, std::string subject, std::string payload,
                                               host::BusHeaders) override {
        add({std::move(userId), "", std::move(subject), std::move(payload), ""});
        co_return;
    }
    boost::asio::awaitable<void> publish(std::string, std::string, host::BusHeaders) override { co_return; }
    boost::asio::awaitable<void> publishDeviceEvent(std::string, std::string, std::string, std::string) override {
        co_return;
    }
    boost::asio::awaitable<void> publishDeviceQueue(std::string userId, std::string deviceId, std::string item,
                                                    std::string payload, std::string key) override {
        add({std::move(userId), std::move(deviceId), std::move(item), std::move(payload), std::move(key)});
        co_return;
    }
    boost::asio::awaitable<bool> publishUsageReport(std::string, std::string, std::string) override { co_return false; }
    boost::asio::awaitable<void> queuePushedCodeReport(v1::agent::PushedCodeEvent, std::string, std::string) override {
        co_return;
    }

    std::vector<Item> items() {
        std::lock_guard guard(mutex_);
        return items_;
    }
    // The items matching, once there are at least `count` of them (fails after the deadline).
    std::vector<Item> waitFor(const std::function<bool(const Item&)>& match, std::size_t count = 1,
                              std::chrono::milliseconds deadline = 30s) {
        std::unique_lock guard(mutex_);
        std::vector<Item> found;
        changed_.wait_for(guard, deadline, [&] {
            found.clear();
            for (const auto& item : items_)
                if (match(item)) found.push_back(item);
            return found.size() >= count;
        });
        return found;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        items_.clear();
    }

private:
    void add(Item item) {
        std::lock_guard guard(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Item> items_;
};

// A change the feed sent, as the phone reads it.
inline v1::fs::ChangeEvent sentChange(const RecordingWatcherPublishing::Item& item) {
    v1::fs::ChangeEvent event;
    EXPECT_TRUE(event.ParseFromString(item.payload));
    return event;
}

class WatcherTest : public tamzil::testing::GitHomeTest {
protected:
    WatcherTest();
    ~WatcherTest() override;

    // A registry over the shared mirror, publisher and git service; the old one is dropped first.
    // With poolThreads, its blocking work runs on `narrowPool` of that many threads (made once per test).
    void makeRegistry(WatcherRegistry::Timing timing = {}, std::size_t poolThreads = 0);
    // The disk-work runner the next registry uses, when a case sets one to look at; else the registry's own.
    std::shared_ptr<host::DiskWorkRunner> diskWork;
    v1::Workspace workspace() const;
    void write(const std::string& relative, const std::string& text) const;
    // Blocks until the root's initial load ended.
    void waitForInitialSync(const std::string& rootDir);
    // Runs sqlite3 on files.db and gives its output.
    std::string sqlite(const std::string& query) const;
    // files.db moved onto `stateDisk`, a FUSE mirror the case can hang; kept until the fixture's
    // end, which lets its blocked threads go before the registry stops. Call it on the test's thread.
    void mirrorOnAStateDisk();
    // The root's paths in files.db, "|" between them.
    std::string storedPaths(const std::string& rootDir) const;
    // Steps each pause before the next try of files.db's writes until `done` holds; false at a safety net.
    bool retriedUntil(platform::TimerClock::Hold& clock, const std::function<bool()>& done);
    std::string watch(const std::string& device, const std::string& path = "", const std::string& user = "user1");
    // Folders of the workspace watched by phoneA as roots of their own, each loaded and every folder of it watched.
    void watchRoots(const std::vector<std::string>& folders);
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 30s);
    std::vector<std::string> plainLines() const { return plainLog->lines(); }
    std::vector<std::string> structuredLines(const std::string& category) const { return structuredLog->lines(category); }
    static std::function<bool(const RecordingWatcherPublishing::Item&)> changeOf(const std::string& device,
                                                                           const std::string& path,
                                                                           const std::string& kind = "");

    tamzil::testing::TemporaryDirectory temporary;
    std::filesystem::path home;
    std::string root;  // the workspace
    tamzil::testing::IoThread io;
    boost::asio::thread_pool pool{4};
    std::unique_ptr<boost::asio::thread_pool> narrowPool;
    std::shared_ptr<platform::CapturingSystemLog> plainLog = std::make_shared<platform::CapturingSystemLog>();
    std::shared_ptr<platform::CapturingSystemLog> structuredLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{structuredLog};
    std::unique_ptr<tamzil::testing::FuseMirror> stateDisk;
    std::shared_ptr<files::FileMirror> mirror;
    std::shared_ptr<RecordingWatcherPublishing> publishing = std::make_shared<RecordingWatcherPublishing>();
    std::shared_ptr<git::GitService> gitService;
    // Handed to each new registry; unset, every device passes.
    std::function<bool(const std::string& userId, const std::string& deviceId)> deviceTrusted;
    std::function<bool(const std::string& userId, const std::string& deviceId)> deviceUnpaired;
    std::shared_ptr<WatcherRegistry> registry;
};

}  // namespace tamzil::watchers::testing
