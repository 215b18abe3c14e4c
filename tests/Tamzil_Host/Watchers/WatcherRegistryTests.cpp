// The registry over real inotify, SQLite and git: the initial load, change items, leases, their persistence and git pushes.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Watchers/ClientLeaseStore.hpp"
#include "Tamzil_Host/Watchers/EmitQueue.hpp"
#include "Tamzil_Host/Watchers/GitWatcher.hpp"
#include "Platform/Crypto/Digests.hpp"
#include "Platform/FileEvents/InotifyWatchLimit.hpp"
#include "Platform/Files/UserDefaults.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/Tamzil_Host/Watchers/WatcherFixture.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/WithoutFileOverrides.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace tamzil::watchers::testing {
namespace {

namespace fs = std::filesystem;
using Item = RecordingWatcherPublishing::Item;

v1::fs::ChangeEvent decoded(const Item& item) {
    v1::fs::ChangeEvent event;
    EXPECT_TRUE(event.ParseFromString(item.payload));
    return event;
}

std::string failureText(const std::function<void()>& call) {
    try {
        call();
    } catch (const host::BrokerError& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "none";
}

// Takes from the calling thread the capabilities that let root read any folder, so a folder of
// mode 000 cannot be read there, as for any other user (a no-op for a user without them).
void readFoldersWithoutOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

// Each of the pool's threads at once, so every one of them runs the call.
void onEveryThread(boost::asio::thread_pool& pool, std::size_t threads, void (*call)()) {
    std::latch together(static_cast<std::ptrdiff_t>(threads));
    std::latch done(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t i = 0; i < threads; ++i)
        boost::asio::post(pool, [&] {
            together.arrive_and_wait();
            call();
            done.count_down();
        });
    done.wait();
}

bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST_F(WatcherTest, LoadsTheRootIntoTheMirrorSkippingIgnoredPathsAndLinks) {
    write("src/a.ts", "let a = 1;\n");
    write(".gitignore", "build/\n*.log\n");
    write("build/out.o", "x");
    write("debug.log", "x");
    write("node_modules/p/index.js", "x");
    write("packages/agent-transformer/logs/x.txt", "x");
    write("packages/agent-transformer/logsx/kept.txt", "x");
    write("outside-secret.txt", "secret");
    fs::create_symlink(home / "config", fs::path(root) / "link-to-folder");
    fs::create_symlink(fs::path(root) / "outside-secret.txt", fs::path(root) / "link.txt");
    makeRegistry();
    watch("phoneA");
    waitForInitialSync(root);
    EXPECT_EQ(sqlite("SELECT path FROM files WHERE root_dir = '" + root + "' ORDER BY path"),
              ".gitignore\noutside-secret.txt\npackages/agent-transformer/logsx/kept.txt\nsrc/a.ts");
    EXPECT_EQ(sqlite("SELECT line_count, hash FROM files WHERE path = 'src/a.ts'"),
              "1|" + tamzil::testing::gitLine(root, {"hash-object", "src/a.ts"}));
    const auto lines = plainLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Watch " + root + "] initial sync done: 4 files, 2 skipped"),
              lines.end()) << ::testing::PrintToString(lines);
}

TEST_F(WatcherTest, ChangesBecomeItemsForEachWatchingDeviceAndOneLiveCopy) {
    write("keep.txt", "old\n");
    write("bin.png", "text in a png");
    write(".gitignore", "ignored/\n");
    makeRegistry();
    const auto tokenA = watch("phoneA");
    const auto tokenB = watch("phoneB");
    waitForInitialSync(root);

    // A file whose content is checked lands whole: made beside the workspace, then linked in
    // (a new name) or renamed over the old one, so no reading can see it half written.
    const auto place = [&](const std::string& relative, const std::string& text) {
        const auto staged = home / "staged";
        std::ofstream(staged, std::ios::binary) << text;
        const auto target = fs::path(root) / relative;
        if (fs::exists(target)) {
            fs::rename(staged, target);
        } else {
            fs::create_hard_link(staged, target);
            fs::remove(staged);
        }
    };
    place("new.txt", "fresh\n");
    const auto created = publishing->waitFor(changeOf("phoneA", "new.txt", "create"));
    ASSERT_EQ(created.size(), 1u);
    auto event = decoded(created[0]);
    EXPECT_EQ(event.watch_id(), tokenA);
    EXPECT_EQ(event.workspace().cwd(), root);
    EXPECT_EQ(event.content(), "fresh\n");
    EXPECT_TRUE(event.content_included());
    EXPECT_FALSE(event.previous_content_included());
    std::string workspaceBytes;
    workspace().SerializeToString(&workspaceBytes);
    EXPECT_EQ(created[0].coalescingKey, "fs.change:" + platform::base64Encode(workspaceBytes) + ":new.txt");
    EXPECT_EQ(created[0].userId, "user1");
    ASSERT_EQ(publishing->waitFor(changeOf("phoneB", "new.txt", "create")).size(), 1u);

    place("keep.txt", "new\n");
    const auto updated = publishing->waitFor(changeOf("phoneA", "keep.txt", "update"));
    ASSERT_FALSE(updated.empty());
    event = decoded(updated[0]);
    EXPECT_EQ(event.content(), "new\n");
    EXPECT_EQ(event.previous_content(), "old\n");
    EXPECT_TRUE(event.previous_content_included());

    fs::remove(fs::path(root) / "keep.txt");
    const auto deleted = publishing->waitFor(changeOf("phoneA", "keep.txt", "delete"));
    ASSERT_FALSE(deleted.empty());
    event = decoded(deleted[0]);
    EXPECT_EQ(event.hash(), "");
    EXPECT_FALSE(event.content_included());
    EXPECT_EQ(event.previous_content(), "new\n");
    // Stored behind the change sent.
    EXPECT_TRUE(waitUntil([&] { return sqlite("SELECT hash = '', previous_content FROM files WHERE path = 'keep.txt'") == "1|new"; }));

    fs::rename(fs::path(root) / "bin.png", fs::path(root) / "moved.png");
    ASSERT_FALSE(publishing->waitFor(changeOf("phoneA", "bin.png", "delete")).empty());
    const auto moved = publishing->waitFor(changeOf("phoneA", "moved.png", "update"));
    ASSERT_FALSE(moved.empty());
    event = decoded(moved[0]);
    EXPECT_TRUE(event.is_binary());
    EXPECT_FALSE(event.content_included());
    EXPECT_EQ(event.hash().size(), 40u);

    fs::create_directories(fs::path(root) / "sub");
    const auto folder = publishing->waitFor(changeOf("phoneA", "sub", "create"));
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(decoded(folder[0]).is_directory());
    write("sub/inner.txt", "in");
    ASSERT_FALSE(publishing->waitFor(changeOf("phoneA", "sub/inner.txt")).empty());

    write("ignored/x.txt", "x");
    write(".gitignore", "ignored/\nsub/\n");
    ASSERT_FALSE(publishing->waitFor(changeOf("phoneA", ".gitignore", "update")).empty());
    write("sub/after.txt", "now ignored");
    write("marker.txt", "m");
    ASSERT_FALSE(publishing->waitFor(changeOf("phoneA", "marker.txt")).empty());
    const auto items = publishing->items();
    for (const auto& item : items) {
        if (item.event != "fs.change") continue;
        const auto path = decoded(item).path();
        EXPECT_NE(path, "ignored/x.txt");
        EXPECT_NE(path, "sub/after.txt");
    }

    // One live copy per change, with an empty watch id, on the workspace subject.
    const std::string subject = "workspace.event.user1." + bus::BusSubjects::digestKey("host-device", root) + ".fs.change";
    const auto live = publishing->waitFor([&](const Item& item) {
        return item.event == subject && decoded(item).path() == "new.txt";
    });
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(decoded(live[0]).watch_id(), "");
    (void)tokenB;
}

TEST_F(WatcherTest, AfterAQueueOverflowTheRescanReportsWhatChangedAndWhatWent) {
    write("stays.txt", "same\n");
    write("edited.txt", "before\n");
    write("gone.txt", "bye\n");
    fs::create_directories(fs::path(root) / "bulk");
    makeRegistry();
    watch("phoneA");
    waitForInitialSync(root);
    publishing->clear();

    // While the loop that reads the event descriptor is held up, more events arrive than the
    // kernel queues; the bulk files come and go, so only the two real changes remain to find.
    std::promise<void> release;
    std::promise<void> holding;
    boost::asio::post(io.executor(), [&] {
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    for (int i = 0; i < 9'000; ++i) std::ofstream(fs::path(root) / "bulk" / ("f" + std::to_string(i)));
    for (int i = 0; i < 9'000; ++i) fs::remove(fs::path(root) / "bulk" / ("f" + std::to_string(i)));
    write("edited.txt", "after\n");
    fs::remove(fs::path(root) / "gone.txt");
    release.set_value();

    ASSERT_TRUE(waitUntil([&] {
        for (const auto& line : plainLines())
            if (line.find("event queue overflowed; rescanning") != std::string::npos) return true;
        return false;
    }));
    const auto edited = publishing->waitFor(changeOf("phoneA", "edited.txt", "update"));
    ASSERT_FALSE(edited.empty());
    EXPECT_EQ(decoded(edited.back()).content(), "after\n");
    ASSERT_FALSE(publishing->waitFor(changeOf("phoneA", "gone.txt", "delete")).empty());
    EXPECT_TRUE(waitUntil([&] { return sqlite("SELECT hash = '' FROM files WHERE path = 'gone.txt'") == "1"; }));
    for (const auto& item : publishing->items()) {
        if (item.event == "fs.change") {
            EXPECT_NE(decoded(item).path(), "stays.txt");
        }
    }
}

TEST_F(WatcherTest, LeasesAreReplacedReleasedAndTheLastOneTearsTheRootDown) {
    write("a.txt", "a");
    makeRegistry();
    const auto first = watch("phoneA");
    const auto second = watch("phoneA");
    EXPECT_NE(first, second);
    const auto agent = registry->acquireLease(root, workspace());
    waitForInitialSync(root);
    EXPECT_EQ(sqlite("SELECT count(*) FROM files"), "1");
    EXPECT_EQ(registry->watchingDeviceIds(workspace()), std::vector<std::string>{"phoneA"});

    EXPECT_FALSE(registry->releaseLease(first));
    EXPECT_FALSE(registry->releaseLease(agent, std::chrono::system_clock::now()));  // agent leases never expire
    EXPECT_TRUE(registry->releaseLease(second));
    EXPECT_EQ(sqlite("SELECT count(*) FROM files"), "1");  // the agent turn still watches
    EXPECT_TRUE(registry->releaseLease(agent));
    EXPECT_FALSE(registry->initialSyncComplete(root));
    EXPECT_TRUE(waitUntil([&] { return sqlite("SELECT count(*) FROM files") == "0"; }));  // removed behind the release

    fs::create_directories(home / "elsewhere");
    fs::create_symlink(home / "elsewhere", fs::path(root) / "escape");
    EXPECT_EQ(failureText([&] { watch("phoneA", "escape"); }), "watch path escapes workspace cwd through a symlink");
    EXPECT_EQ(failureText([&] { watch("phoneA", "missing/.."); }), "none");  // standardized to the root
    EXPECT_EQ(failureText([&] { watch("phoneA", "missing"); }), "path does not exist: " + root + "/missing");
}

TEST_F(WatcherTest, TheDevicesOfAWorkspaceAreAnsweredWhileTheFirstWatchOfALargeTreeLoads) {
    // 100,000 empty files in 100 folders, for the stream's start and the initial load to walk.
    for (int folder = 0; folder < 100; ++folder) {
        const std::string path = root + "/d" + std::to_string(folder);
        fs::create_directory(path);
        const int directory = ::open(path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        ASSERT_GE(directory, 0);
        char name[16];
        for (int file = 0; file < 1'000; ++file) {
            std::snprintf(name, sizeof name, "f%d", file);
            ASSERT_EQ(::mknodat(directory, name, S_IFREG | 0644, 0), 0);
        }
        ::close(directory);
    }
    // The start's walk watches its share of the folders (44 of them), then reports the watch limit: that line holds
    // the walk, on the pool thread that walks, until the devices have been asked for.
    WatcherRegistry::Timing timing;
    timing.watchLimit = platform::InotifyWatchLimit::standIn(50);
    makeRegistry(timing);
    // Shared with the observer: a walk lane may still be inside it as the case ends.
    struct WalkHold {
        std::atomic<bool> holding{false};
        std::promise<void> walkHeld;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    const auto hold = std::make_shared<WalkHold>();
    auto& release = hold->release;
    plainLog->setObserver([hold, this] {
        if (hold->holding || !anyLineContains(plainLines(), "inotify watch limit reached")) return;
        if (hold->holding.exchange(true)) return;
        hold->walkHeld.set_value();
        hold->released.wait();
    });
    auto acquiring = std::async(std::launch::async, [&] { return watch("phoneA"); });
    const bool walking = hold->walkHeld.get_future().wait_for(30s) == std::future_status::ready;
    // What terminal.create asks while the watch starts: an answer that already names the new
    // watch's device while its walk is held shows the walk holds no lock the answer needs.
    auto devices = std::async(std::launch::async, [&] { return registry->watchingDeviceIds(workspace()); });
    const bool answered = devices.wait_for(30s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(walking) << "the start's walk never reached the watch limit";
    ASSERT_TRUE(answered) << "the devices waited for the start's walk";
    EXPECT_EQ(devices.get(), std::vector<std::string>{"phoneA"});
    const auto token = acquiring.get();
    plainLog->setObserver(nullptr);
    EXPECT_EQ(registry->watchingDeviceIds(workspace()), std::vector<std::string>{"phoneA"});
    EXPECT_TRUE(registry->releaseLease(token));  // ends the load at its next step
}

TEST_F(WatcherTest, AWorkspaceReachedThroughASymbolicLinkIsWatchedInItsOwnTerms) {
    write("src/a.txt", "a\n");
    fs::create_directories(home / "elsewhere");
    fs::create_symlink(home / "elsewhere", fs::path(root) / "src" / "out-link");
    const std::string real = root;
    root = (home / "linked-work").string();
    fs::create_symlink(real, root);
    makeRegistry();
    const auto token = watch("phoneA");
    waitForInitialSync(root);
    EXPECT_EQ(sqlite("SELECT root_dir || '|' || path FROM files ORDER BY path"), root + "|src/a.txt");

    write("src/b.txt", "b\n");
    const auto created = publishing->waitFor(changeOf("phoneA", "src/b.txt", "create"));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(decoded(created[0]).workspace().cwd(), root);
    EXPECT_EQ(decoded(created[0]).content(), "b\n");
    EXPECT_TRUE(waitUntil([&] { return sqlite("SELECT root_dir FROM files WHERE path = 'src/b.txt'") == root; }));
    std::ofstream(home / "elsewhere" / "c.txt") << "c";  // behind a link below the root: not followed
    write("marker.txt", "m");
    ASSERT_FALSE(publishing->waitFor(changeOf("phoneA", "marker.txt")).empty());
    for (const auto& item : publishing->items()) {
        if (item.event == "fs.change") {
            EXPECT_NE(decoded(item).path(), "src/out-link/c.txt");
        }
    }
    EXPECT_TRUE(registry->releaseLease(token));
    EXPECT_TRUE(waitUntil([&] { return sqlite("SELECT count(*) FROM files") == "0"; }));
}

TEST_F(WatcherTest, FoldersTheInitialLoadCouldNotReadAreReportedAndReadAgain) {
    // Each pause before reading the folders again ends only when this test steps the clock.
    platform::TimerClock::Hold hold;
    constexpr const char* retry = "initial sync retry";
    write("open/a.txt", "a");
    write("locked/b.txt", "b");
    fs::permissions(fs::path(root) / "locked", fs::perms::none);
    onEveryThread(pool, 4, &readFoldersWithoutOverride);  // where the registry's load runs
    WatcherRegistry::Timing timing;
    timing.syncRetryDelay = 300ms;
    makeRegistry(timing);
    watch("phoneA");
    const auto reported = [&](int attempt) {
        return waitUntil([&] {
            return anyLineContains(plainLines(), "[Watch " + root + "] initial sync could not read 1 folder(s) (locked: " +
                                                     std::strerror(EACCES) + "); reading them again in 300 ms (attempt " +
                                                     std::to_string(attempt) + " of 3)");
        });
    };
    ASSERT_TRUE(reported(2)) << ::testing::PrintToString(plainLines());
    ASSERT_TRUE(hold.awaitWaits(retry, 1));
    EXPECT_EQ(sqlite("SELECT path FROM files ORDER BY path"), "open/a.txt");
    // Still locked at the second reading: reported again, with one reading left.
    ASSERT_TRUE(hold.awaitAndExpire(retry, 1));
    ASSERT_TRUE(reported(3)) << ::testing::PrintToString(plainLines());
    ASSERT_TRUE(hold.awaitWaits(retry, 2));
    fs::permissions(fs::path(root) / "locked", fs::perms::owner_all);
    ASSERT_TRUE(hold.awaitAndExpire(retry, 2));
    ASSERT_TRUE(waitUntil([&] { return sqlite("SELECT count(*) FROM files") == "2"; }));
    EXPECT_TRUE(anyLineContains(plainLines(), "[Watch " + root + "] initial sync read 1 left-out folder(s): 1 files, 0 skipped"));
}

TEST_F(WatcherTest, ExpiredClientLeasesAreSweptAndAgentLeasesStay) {
    makeRegistry();
    const auto agent = io.run(registry->acquireAgentStartupLease(workspace(), root));
    const auto lines = plainLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Watch] agent startup lease acquired without ready wait for " + root),
              lines.end());
    const auto past = std::chrono::system_clock::now() - 1s;
    const auto stale = registry->acquireLease(root, workspace(), "user1.phoneA", "phoneA", "user1", "", past);
    const auto fresh = watch("phoneB");
    registry->expireStaleLeases();
    EXPECT_EQ(registry->watchingDeviceIds(workspace()), std::vector<std::string>{"phoneB"});
    const auto logged = structuredLines("watcher");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("expired stale client watch"), std::string::npos);
    EXPECT_NE(logged[0].find(stale), std::string::npos);
    EXPECT_TRUE(registry->releaseLease(fresh));
    EXPECT_TRUE(registry->releaseLease(agent));
}

TEST_F(WatcherTest, ReleasingDuringTheInitialLoadLeavesNoRows) {
    for (int i = 0; i < 600; ++i) write("many/f" + std::to_string(i) + ".txt", std::to_string(i));
    WatcherRegistry::Timing timing;
    timing.syncBatchSize = 50;
    makeRegistry(timing);
    const auto token = watch("phoneA");
    ASSERT_TRUE(waitUntil([&] { return sqlite("SELECT count(*) FROM files") != "0"; }));
    EXPECT_TRUE(registry->releaseLease(token));
    EXPECT_TRUE(waitUntil([&] { return sqlite("SELECT count(*) FROM files") == "0"; }));
    const auto again = watch("phoneA");
    waitForInitialSync(root);
    EXPECT_EQ(sqlite("SELECT count(*) FROM files"), "600");
    EXPECT_TRUE(registry->releaseLease(again));
}

TEST_F(WatcherTest, ClientLeasesArePersistedAndRestoredByANewRegistry) {
    fs::create_directories(fs::path(root) / "sub");
    makeRegistry();
    registry->restoreClientLeases("user1");
    const auto token = watch("phoneA", "sub");
    const auto stored = ClientLeaseStore(home / "config" / "defaults.json").load();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].token, token);
    EXPECT_EQ((*stored)[0].rootDir, root + "/sub");
    EXPECT_EQ((*stored)[0].ownerRoom, "user1.phoneA");

    // Another user's entry is kept through every write of this user.
    auto entries = *stored;
    entries.push_back(PersistedLease{"OTHER", root, (*stored)[0].workspaceData, "user2.phoneZ", "phoneZ",
                                     (*stored)[0].expiresAtMs});
    platform::UserDefaults(home / "config" / "defaults.json").set(ClientLeaseStore::key, ClientLeaseStore::encode(entries));

    registry->stopAll();  // the application's exit: stored leases stay
    makeRegistry();
    registry->restoreClientLeases("user1");
    EXPECT_EQ(registry->watchingDeviceIds(workspace()), std::vector<std::string>{"phoneA"});
    const auto lines = plainLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[Watch] restored client watch on " + root + "/sub for device phoneA"),
              lines.end());
    v1::fs::WatchStopRequest stop;
    stop.set_watch_id(token);
    EXPECT_TRUE(io.run(registry->watchStop(stop)).stopped());
    const auto after = ClientLeaseStore(home / "config" / "defaults.json").load();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0].token, "OTHER");

    // A session of user2 releases the watches of user1 and restores its own.
    watch("phoneA");
    registry->restoreClientLeases("user2");
    EXPECT_EQ(registry->watchingDeviceIds(workspace()), std::vector<std::string>{"phoneZ"});
    const auto switched = ClientLeaseStore(home / "config" / "defaults.json").load();
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->size(), 2u);  // user1's watch waits for its next session
}

TEST_F(WatcherTest, ADeviceWhoseTrustEndsGetsNothingMoreWhileAnotherDevicesLeaseGoesOn) {
    struct TrustList {
        std::mutex lock;
        std::set<std::string> devices;
    };
    // Held by the check itself: a diff push still under way as the case ends asks it after the body.
    const auto trust = std::make_shared<TrustList>();
    deviceTrusted = [trust](const std::string& userId, const std::string& deviceId) {
        std::lock_guard guard(trust->lock);
        return userId == "user1" && trust->devices.contains(deviceId);
    };
    const auto defaults = home / "config" / "defaults.json";
    const auto storedDevices = [&] {
        std::vector<std::string> devices;
        if (const auto stored = ClientLeaseStore(defaults).load())
            for (const auto& entry : *stored) devices.push_back(entry.busDeviceId);
        std::sort(devices.begin(), devices.end());
        return devices;
    };
    // Told: the device unpaired itself or the user removed it, and the registry hears of it.
    // Untold: the list was read without it (set aside at start); only the checks where data leaves stand.
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "told" : "untold");
        fs::remove(defaults);
        publishing->clear();
        {
            std::lock_guard guard(trust->lock);
            trust->devices = {"phoneA", "phoneB"};
        }
        makeRegistry();
        registry->restoreClientLeases("user1");
        // phoneB's lease comes first, so each change is queued for it before phoneA.
        watch("phoneB");
        watch("phoneA");
        waitForInitialSync(root);
        const std::string before = told ? "told-before.txt" : "untold-before.txt";
        write(before, "seen by both");
        ASSERT_EQ(publishing->waitFor(changeOf("phoneA", before)).size(), 1u);
        ASSERT_EQ(publishing->waitFor(changeOf("phoneB", before)).size(), 1u);

        {
            std::lock_guard guard(trust->lock);
            trust->devices.erase("phoneB");
        }
        if (told) registry->endLeasesOfDevice("phoneB", "user1");
        EXPECT_EQ(registry->watchingDeviceIds(workspace()), std::vector<std::string>{"phoneA"});
        if (told) EXPECT_EQ(storedDevices(), std::vector<std::string>{"phoneA"});
        const std::string after = told ? "told-after.txt" : "untold-after.txt";
        write(after, "for phoneA only");
        ASSERT_EQ(publishing->waitFor(changeOf("phoneA", after)).size(), 1u);
        EXPECT_TRUE(publishing->waitFor(changeOf("phoneB", after), 1, 0ms).empty());

        // A restart: the registry comes back from the stored leases alone.
        registry->stopAll();
        makeRegistry();
        registry->restoreClientLeases("user1");
        EXPECT_EQ(registry->watchingDeviceIds(workspace()), std::vector<std::string>{"phoneA"});
        EXPECT_EQ(storedDevices(), std::vector<std::string>{"phoneA"});
        waitForInitialSync(root);
        const std::string restarted = told ? "told-restarted.txt" : "untold-restarted.txt";
        write(restarted, "after the restart");
        ASSERT_EQ(publishing->waitFor(changeOf("phoneA", restarted)).size(), 1u);
        EXPECT_TRUE(publishing->waitFor(changeOf("phoneB", restarted), 1, 0ms).empty());
        for (const auto& item : publishing->items())
            if (item.deviceId == "phoneB" && item.event == "fs.change") EXPECT_EQ(decoded(item).path(), before);
    }
}

// A session start while a device's revocation is still being written (not trusted for now, not
// unpaired for good): its stored lease is not restored but stays stored, through the writes of the
// other leases, until its unpair is written. One unpaired for good loses its stored lease at once.
TEST_F(WatcherTest, ASessionStartKeepsTheStoredLeaseOfADeviceWhoseRevocationIsBeingWritten) {
    const auto defaults = home / "config" / "defaults.json";
    const auto storedDevices = [&] {
        std::vector<std::string> devices;
        if (const auto stored = ClientLeaseStore(defaults).load())
            for (const auto& entry : *stored) devices.push_back(entry.busDeviceId);
        std::sort(devices.begin(), devices.end());
        return devices;
    };
    const auto unpaired = std::make_shared<std::atomic<bool>>(false);
    deviceTrusted = [](const std::string&, const std::string& deviceId) { return deviceId == "phoneA"; };
    deviceUnpaired = [unpaired](const std::string&, const std::string& deviceId) {
        return deviceId != "phoneA" && unpaired->load();
    };
    fs::create_directories(fs::path(root) / "sub");
    std::string bytes;
    workspace().SerializeToString(&bytes);
    const auto inAnHour = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::system_clock::now() + 1h).time_since_epoch()).count();
    for (const bool unpairedAtStart : {false, true}) {
        SCOPED_TRACE(unpairedAtStart ? "unpaired for good" : "revocation being written");
        platform::UserDefaults(defaults).set(
            ClientLeaseStore::key, ClientLeaseStore::encode({{"A", root, bytes, "user1.phoneA", "phoneA", inAnHour},
                                                             {"B", root, bytes, "user1.phoneB", "phoneB", inAnHour}}));
        unpaired->store(unpairedAtStart);
        makeRegistry();
        registry->restoreClientLeases("user1");
        EXPECT_EQ(registry->watchingDeviceIds(workspace()), std::vector<std::string>{"phoneA"});
        watch("phoneA", "sub");  // one more write of the user's list
        if (unpairedAtStart) {
            EXPECT_EQ(storedDevices(), (std::vector<std::string>{"phoneA", "phoneA"}));
        } else {
            EXPECT_EQ(storedDevices(), (std::vector<std::string>{"phoneA", "phoneA", "phoneB"}));
            unpaired->store(true);  // the revocation is written: its observers end the device's leases
            registry->endLeasesOfDevice("phoneB", "user1");
            EXPECT_EQ(storedDevices(), (std::vector<std::string>{"phoneA", "phoneA"}));
        }
        registry->stopAll();
    }
}

TEST_F(WatcherTest, BrokenOrForeignStoredEntriesAreSkipped) {
    platform::UserDefaults defaults(home / "config" / "defaults.json");
    defaults.set(ClientLeaseStore::key, "not json");
    makeRegistry();
    registry->restoreClientLeases("user1");
    EXPECT_TRUE(registry->watchingDeviceIds(workspace()).empty());
    EXPECT_EQ(defaults.value(ClientLeaseStore::key)->get<std::string>(), "not json");

    std::string bytes;
    workspace().SerializeToString(&bytes);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    defaults.set(ClientLeaseStore::key,
                 ClientLeaseStore::encode({{"T1", root, bytes, "user1.expired", "expired", now},
                                           {"T2", root + "/gone", bytes, "user1.gone", "gone", now + 60'000},
                                           {"T3", root, "\xff\xff", "user1.bad", "bad", now + 60'000},
                                           {"T4", root, bytes, "user1.good", "good", now + 60'000}}));
    registry->restoreClientLeases("user1");
    EXPECT_EQ(registry->watchingDeviceIds(workspace()), std::vector<std::string>{"good"});
}

TEST_F(WatcherTest, WatchRpcsCheckTheCallerAndTheRequest) {
    makeRegistry();
    const auto rows = registry->methodRows();
    bus::BusRequestContext context;
    v1::fs::WatchStartRequest start;
    *start.mutable_workspace() = workspace();
    EXPECT_EQ(failureText([&] { io.run(rows.at("watch_start")(start.SerializeAsString(), context, "user1")); }),
              "watch_start over the bus requires X-From-Device");
    context.fromDevice = "phoneA";
    EXPECT_EQ(failureText([&] { io.run(rows.at("watch_start")("", context, "user1")); }), "workspace cwd is required");
    const auto reply = io.run(rows.at("watch_start")(start.SerializeAsString(), context, "user1"));
    v1::fs::WatchStartResponse response;
    ASSERT_TRUE(response.ParseFromString(reply.payload));
    EXPECT_EQ(response.watch_id().size(), 36u);
    EXPECT_TRUE(reply.headers.empty());
    EXPECT_EQ(failureText([&] { io.run(rows.at("watch_stop")("", context, "user1")); }), "watch_id is required");
    v1::fs::WatchStopRequest stop;
    stop.set_watch_id(response.watch_id());
    const auto stopped = io.run(rows.at("watch_stop")(stop.SerializeAsString(), context, "user1"));
    v1::fs::WatchStopResponse stopResponse;
    ASSERT_TRUE(stopResponse.ParseFromString(stopped.payload));
    EXPECT_TRUE(stopResponse.stopped());
}

// A root whose stream cannot be made is refused with the text the phone knows and the cause after it.
TEST_F(WatcherTest, AStreamThatCannotBeMadeNamesTheCause) {
    makeRegistry();
    std::filesystem::permissions(root, std::filesystem::perms::owner_write);
    {
        const tamzil::testing::WithoutFileOverrides asTheOwner;
        EXPECT_EQ(failureText([&] { registry->acquireLease(root, workspace()); }),
                  "FSEventStreamCreate returned nil: Permission denied");
    }
    std::filesystem::permissions(root, std::filesystem::perms::owner_all);
}

// Under a limit of 50 watches a big tree is watched in part and leaves a reserve: a small root
// beside it is watched and reports, and a root that comes once the user's other programs hold
// all that is free takes its watch back from the largest root and reports too.
TEST_F(WatcherTest, AWatchThatMeetsTheLimitLeavesRoomForAnotherRoot) {
    for (int i = 0; i < 60; ++i) std::filesystem::create_directories(root + "/big/d" + std::to_string(i));
    for (const auto* folder : {"small/s1", "small/s2", "flat"})
        std::filesystem::create_directories(root + "/" + folder);
    WatcherRegistry::Timing timing;
    timing.watchLimit = platform::InotifyWatchLimit::standIn(50);
    makeRegistry(timing);
    const auto walked = [&](const std::string& folder) {
        return waitUntil([&] {
            const auto state = registry->streamState(root + "/" + folder);
            return state && !state->walking;
        });
    };
    const auto watches = [&](const std::string& folder) { return registry->streamState(root + "/" + folder)->watches; };
    const auto bigLease = watch("phoneA", "big");
    ASSERT_TRUE(walked("big"));
    EXPECT_TRUE(anyLineContains(plainLines(), "[Watch] inotify watch limit reached (max_user_watches 50: one root "
                                              "holds at most 45, 5 are left for other roots) under " +
                                                  root + "/big; folders beyond it are not watched"))
        << ::testing::PrintToString(plainLines());
    EXPECT_EQ(watches("big"), 45u);
    watch("phoneB", "small");
    ASSERT_TRUE(walked("small"));
    waitForInitialSync(root + "/small");
    write("small/s2/new.txt", "x");
    EXPECT_EQ(publishing->waitFor(changeOf("phoneB", "s2/new.txt")).size(), 1u);
    EXPECT_EQ(watches("small"), 3u);
    EXPECT_TRUE(waitUntil([&] { return watches("big") == 22u; })) << watches("big");  // 45 shared by two

    // The user's other programs take all that is free; a third root still gets its watch.
    while (timing.watchLimit->take()) {
    }
    EXPECT_EQ(failureText([&] { watch("phoneC", "flat"); }), "none");
    ASSERT_TRUE(walked("flat"));
    EXPECT_EQ(watches("flat"), 1u);
    // 45 less the small root's 3, shared by two
    EXPECT_TRUE(waitUntil([&] { return watches("big") == 21u; })) << watches("big");
    write("flat/new.txt", "x");
    EXPECT_EQ(publishing->waitFor(changeOf("phoneC", "new.txt")).size(), 1u);
    EXPECT_TRUE(registry->releaseLease(bigLease));
}

TEST_F(WatcherTest, GitStatePushesAreDebouncedAndFollowTheBranch) {
    tamzil::testing::makeRepository(root);
    WatcherRegistry::Timing timing;
    timing.longestPushDelay = 1'500ms;
    makeRegistry(timing);
    watch("phoneA");
    waitForInitialSync(root);
    const auto diffStats = [](const Item& item) { return item.event == "git.diff_stats"; };
    ASSERT_EQ(publishing->waitFor(diffStats).size(), 1u);  // the new lease's push
    ASSERT_TRUE(waitUntil([&] { return registry->gitWatcher().lastBranch(root).has_value(); }));
    publishing->clear();

    // Saves closer together than the debounce still get a push within the longest delay.
    bool pushedWhileSaving = false;
    for (int i = 0; i < 300 && !pushedWhileSaving; ++i) {
        write("busy.txt", std::to_string(i));
        std::this_thread::sleep_for(100ms);
        pushedWhileSaving = !publishing->waitFor(diffStats, 1, 0ms).empty();
    }
    // A push that came while the saves went on shows the longest delay, not the debounce.
    EXPECT_TRUE(pushedWhileSaving);
    const auto pushed = publishing->waitFor(diffStats);
    ASSERT_FALSE(pushed.empty());
    v1::git::DiffStatsResponse stats;
    ASSERT_TRUE(stats.ParseFromString(pushed[0].payload));
    EXPECT_GE(stats.files_changed(), 1);

    tamzil::testing::git(root, {"checkout", "-q", "-b", "topic"});
    const auto info = publishing->waitFor([](const Item& item) { return item.event == "git.info"; });
    ASSERT_EQ(info.size(), 1u);
    v1::git::InfoResponse response;
    ASSERT_TRUE(response.ParseFromString(info[0].payload));
    EXPECT_EQ(response.branch(), "topic");
    std::string workspaceBytes;
    workspace().SerializeToString(&workspaceBytes);
    EXPECT_EQ(info[0].coalescingKey, "git.info:" + platform::base64Encode(workspaceBytes));
}

TEST_F(WatcherTest, AWatchStartsNoProgramTheRepositorysOwnSettingsName) {
    tamzil::testing::makeRepository(root);
    const auto marker = tamzil::testing::plantProgramsInRepository(root, root + "-scratch");
    write("a.txt", "changed\n");
    makeRegistry();
    watch("phoneA");
    waitForInitialSync(root);
    ASSERT_EQ(publishing->waitFor([](const Item& item) { return item.event == "git.diff_stats"; }).size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return registry->gitWatcher().lastBranch(root) == "main"; }));
    EXPECT_FALSE(fs::exists(marker)) << tamzil::testing::readFile(marker);
}

// Two users' stores and another writer of the defaults, at once: each user's last list and the other key stay.
class ClientLeaseStoreTest : public tamzil::testing::GitHomeTest {};

TEST_F(ClientLeaseStoreTest, ConcurrentWritersOfTheDefaultsLoseNoUpdate) {
    tamzil::testing::TemporaryDirectory folder;
    const auto file = folder.path() / "defaults.json";
    constexpr int rounds = 20;
    auto storeRounds = [&file](const std::string& user) {
        ClientLeaseStore store(file);
        for (int round = 1; round <= rounds; ++round)
            store.store(round, {{user + "-" + std::to_string(round), "/r", "w", user + ".phone", "phone", 1}}, {user});
    };
    std::thread first(storeRounds, "userA"), second(storeRounds, "userB");
    std::thread other([&file] {
        for (int round = 1; round <= rounds; ++round) platform::UserDefaults(file).set("other", round);
    });
    first.join(), second.join(), other.join();
    const auto stored = ClientLeaseStore(file).load();
    ASSERT_TRUE(stored);
    std::vector<std::string> tokens;
    for (const auto& lease : *stored) tokens.push_back(lease.token);
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(tokens, (std::vector<std::string>{"userA-20", "userB-20"}));
    EXPECT_EQ(platform::UserDefaults(file).value("other"), nlohmann::json(rounds));
}

// The defaults file on a file system that stops answering writes, then fails them: a grant's
// store, a device's forgetting and a release return while the write hangs (they are written in
// order once it answers), and a failed write says which watches it left out of the store.
TEST_F(ClientLeaseStoreTest, AStoreWhoseWriteHangsHoldsNoCallerAndAFailedOneSaysWhatWasNotStored) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror mirror;
    fs::create_directories(mirror.backing() / "config");
    const auto file = mirror.root() / "config" / "defaults.json";
    std::mutex linesMutex;
    std::vector<std::string> lines;
    ClientLeaseStore store(file, [&](const std::string& line) {
        std::lock_guard guard(linesMutex);
        lines.push_back(line);
    });
    const auto lease = [](const std::string& token) { return PersistedLease{token, "/r", "w", "user1.phone", "phone", 1}; };
    const auto tokens = [&] {
        std::vector<std::string> stored;
        if (const auto list = store.load())
            for (const auto& entry : *list) stored.push_back(entry.token);
        std::sort(stored.begin(), stored.end());
        return stored;
    };
    store.store(1, {lease("T1")}, {"user1"});
    ASSERT_EQ(tokens(), std::vector<std::string>{"T1"});

    mirror.hang("write,fsync,create,rename", "/config");
    auto callers = std::async(std::launch::async, [&] {
        store.store(2, {lease("T1"), lease("T2")}, {"user1"});
        store.forgetDevice("tablet", "user1");
        // Each newer list takes the place of the one still waiting: one list waits, not one per change.
        for (std::uint64_t generation = 3; generation < 50; ++generation)
            store.store(generation, {lease("T1"), lease("T2"), lease("X" + std::to_string(generation))}, {"user1"});
        store.store(50, {lease("T1"), lease("T2"), lease("T3")}, {"user1"});
    });
    ASSERT_TRUE(mirror.waitUntilBlocked(1));
    ASSERT_EQ(callers.wait_for(30s), std::future_status::ready);
    EXPECT_LE(store.writesWaiting(), 2u) << "the forgetting and the latest list";
    mirror.release();
    EXPECT_EQ(tokens(), (std::vector<std::string>{"T1", "T2", "T3"}));

    mirror.fail("create,write,fsync,rename", EIO, "/config");
    store.store(51, {lease("T1"), lease("T3"), lease("T4")}, {"user1"});
    EXPECT_EQ(tokens(), (std::vector<std::string>{"T1", "T2", "T3"}));
    std::lock_guard guard(linesMutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[Watch] client watches not stored (")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("): watch T4 on /r for device phone is not kept for a restart; "
                                   "ended watch T2 on /r for device phone stays stored"))
        << lines[0];
}

class GitWatcherTest : public tamzil::testing::GitHomeTest {};

TEST_F(GitWatcherTest, RecordsTheFirstBranchAsNoChange) {
    GitWatcher watcher(nullptr);
    EXPECT_FALSE(watcher.recordBranch("/r", "main"));
    EXPECT_FALSE(watcher.recordBranch("/r", "main"));
    EXPECT_TRUE(watcher.recordBranch("/r", ""));
    EXPECT_TRUE(watcher.recordBranch("/r", "main"));
    watcher.forget("/r");
    EXPECT_FALSE(watcher.recordBranch("/r", "other"));
}

// A device-queue change of one path in one workspace, keyed as the change feed keys it.
EmitJob queuedChange(const std::string& workspace, const std::string& path, const std::string& payload = "") {
    EmitJob made;
    made.event = "fs.change";
    made.deviceId = "d";
    made.userId = "u";
    made.workspace = workspace;
    made.coalesceKey = "fs.change:" + workspace + ":" + path;
    made.path = path;
    made.payload = payload;
    return made;
}

class EmitQueueTest : public tamzil::testing::GitHomeTest {};

TEST_F(EmitQueueTest, PastTheLimitAChangeNeverDropsTheSamePathOfAnotherWorkspace) {
    tamzil::testing::IoThread io;
    std::vector<std::string> dropped;
    EmitQueue queue(io.executor(), 3, [&](const EmitJob& job) { dropped.push_back(job.workspace + "/" + job.path); });
    const auto job = [](const std::string& workspace, const std::string& path) { return queuedChange(workspace, path); };
    queue.push(job("A", "x"));
    queue.push(job("B", "y"));
    queue.push(job("A", "z"));
    queue.push(job("B", "x"));  // the same path in another workspace: B's own older job goes
    queue.push(job("A", "x"));  // A's older change of x is superseded
    EXPECT_EQ(dropped, (std::vector<std::string>{"B/y", "A/x"}));
}

TEST_F(EmitQueueTest, PastTheLimitTheOldestJobOfTheSamePathGoesFirst) {
    tamzil::testing::IoThread io;
    std::vector<std::string> dropped;
    EmitQueue queue(io.executor(), 3, [&](const EmitJob& job) { dropped.push_back(job.path + "#" + job.payload); });
    const auto job = [](const std::string& path, const std::string& payload) { return queuedChange("", path, payload); };
    queue.push(job("a", "1"));
    queue.push(job("b", "1"));
    queue.push(job("a", "2"));
    queue.push(job("a", "3"));
    queue.push(job("c", "1"));
    EXPECT_EQ(dropped, (std::vector<std::string>{"a#1", "b#1"}));
    std::vector<std::string> left;
    for (int i = 0; i < 3; ++i) {
        const auto next = io.run(queue.next());
        left.push_back(next->path + "#" + next->payload);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"a#2", "a#3", "c#1"}));
}

}  // namespace
}  // namespace tamzil::watchers::testing

namespace tamzil::watchers::testing {
namespace {

// Whether a change of the path, of that kind, went to the device.
bool sent(const std::vector<RecordingWatcherPublishing::Item>& items, const std::string& device,
          const std::string& path, const std::string& kind) {
    return std::any_of(items.begin(), items.end(), [&](const RecordingWatcherPublishing::Item& item) {
        if (item.deviceId != device || item.event != "fs.change") return false;
        const auto event = decoded(item);
        return event.path() == path && event.event() == kind;
    });
}

// Folders past the root's part of the watch limit report nothing: they are rescanned against the
// mirror at the interval the log names, a few entries a round, until each change in them has
// reached the phone, late but whole (made, changed, gone).
TEST_F(WatcherTest, FoldersPastTheWatchLimitAreRescannedAtTheirIntervalUntilEveryChangeArrives) {
    constexpr int folders = 60;
    for (int i = 0; i < folders; ++i) {
        write("big/d" + std::to_string(i) + "/old.txt", "old\n");
        write("big/d" + std::to_string(i) + "/gone.txt", "bye\n");
    }
    platform::TimerClock::Hold clock;
    WatcherRegistry::Timing timing;
    timing.watchLimit = platform::InotifyWatchLimit::standIn(50);
    timing.unwatchedRescanEntries = 10;
    makeRegistry(timing);
    watch("phoneA", "big");
    waitForInitialSync(root + "/big");
    ASSERT_TRUE(clock.awaitWaits("unwatched folder rescan", 1));
    EXPECT_TRUE(anyLineContains(plainLines(), "folder(s) past the inotify watch limit are rescanned against the "
                                              "mirror every 30 s, at most 10 entries a round"))
        << ::testing::PrintToString(plainLines());
    for (int i = 0; i < folders; ++i) {
        const std::string folder = "big/d" + std::to_string(i);
        write(folder + "/new.txt", "new\n");
        write(folder + "/old.txt", "changed\n");
        fs::remove(root + "/" + folder + "/gone.txt");
    }
    const auto allSent = [&] {
        const auto items = publishing->items();
        for (int i = 0; i < folders; ++i) {
            const std::string folder = "d" + std::to_string(i);
            if (!sent(items, "phoneA", folder + "/new.txt", "create") ||
                !sent(items, "phoneA", folder + "/old.txt", "update") ||
                !sent(items, "phoneA", folder + "/gone.txt", "delete"))
                return false;
        }
        return true;
    };
    // Each round begins only after the clock passed the interval: the next wait begins once a round has ended.
    std::size_t rounds = 0;
    bool allAfterFirstRound = false;
    while (!allSent() && rounds < 30) {
        ASSERT_TRUE(clock.awaitAndExpire("unwatched folder rescan", rounds + 1));
        ++rounds;
        ASSERT_TRUE(clock.awaitWaits("unwatched folder rescan", rounds + 1));
        if (rounds == 1) allAfterFirstRound = allSent();
    }
    // The watched folders' changes, and the last round's, may still be on their way to the phone.
    EXPECT_TRUE(waitUntil(allSent));
    EXPECT_FALSE(allAfterFirstRound);  // a round does only its part of the work
    EXPECT_GT(rounds, 2u);
}

// A rescan round that cannot list what it compares, the folders past the watch limit or files.db's
// rows of the root, says so as a spell of such rounds begins, not each round, and once more with
// the spell's rounds when a round lists again. The rounds are the rescan's own, stepped on its clock.
TEST_F(WatcherTest, ARescanThatCannotListSaysSoOncePerSpell) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "this machine cannot mount a FUSE file system";
    platform::TimerClock::Hold clock;
    mirrorOnAStateDisk();
    tamzil::testing::FuseMirror workspaceDisk(root + "/disk");
    constexpr const char* round = "unwatched folder rescan";
    constexpr std::size_t failedRounds = 3;
    struct Case {
        std::string folder;                      // the root, on the workspace's mount
        tamzil::testing::FuseMirror* refusing;   // the mount that refuses while the rounds fail
        const char* operations;
        std::string refused;                     // the path in that mount
        std::string begins;                      // what the first failed round says, after "[Watch <root>] "
        std::string ends;
    };
    const std::vector<Case> cases = {
        {"folders", &workspaceDisk, "opendir", "/folders", "rescan left ",
         "rescan lists every folder again after 3 round(s) that left folders unread"},
        // A look as well: SQLite opens a file it holds open again through a descriptor it kept, unless the look fails.
        {"mirror", stateDisk.get(), "getattr,open", "/files.db", "rescan could not list mirrored files: ",
         "rescan lists mirrored files again after 3 round(s) that could not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string path = root + "/disk/" + c.folder;
        for (int i = 0; i < 60; ++i)
            std::filesystem::create_directories(workspaceDisk.backing() / c.folder / ("d" + std::to_string(i)));
        const auto waitsSoFar = [&] {
            const auto waits = clock.waits();
            return static_cast<std::size_t>(std::count_if(
                waits.begin(), waits.end(), [&](const auto& wait) { return wait.name == std::string(round); }));
        };
        const std::size_t before = waitsSoFar();
        WatcherRegistry::Timing timing;
        timing.watchLimit = platform::InotifyWatchLimit::standIn(50);
        // Each round steps the held clock by its interval: a step still reading then must not pass its bound.
        timing.snapshotReadBound = std::chrono::hours(1);
        timing.mirrorWriteBound = std::chrono::hours(1);
        makeRegistry(timing);
        watch("phoneA", "disk/" + c.folder);
        waitForInitialSync(path);
        ASSERT_TRUE(clock.awaitWaits(round, before + 1));
        const auto said = [&](const std::string& text) {
            const auto lines = plainLines();
            const std::string said = "[Watch " + path + "] " + text;
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& line) { return line.starts_with(said); });
        };

        c.refusing->fail(c.operations, EACCES, c.refused);
        for (std::size_t r = 1; r <= failedRounds; ++r) {
            ASSERT_TRUE(clock.awaitAndExpire(round, before + r));
            // A folder made past the limit while the round runs: its note must not arm the next round early.
            if (r == 1) std::filesystem::create_directory(path + "/late");
            ASSERT_TRUE(clock.awaitWaits(round, before + r + 1));  // armed as the round ended
        }
        EXPECT_EQ(said(c.begins), 1) << ::testing::PrintToString(plainLines());
        c.refusing->clear();
        ASSERT_TRUE(clock.awaitAndExpire(round, before + failedRounds + 1));
        ASSERT_TRUE(clock.awaitWaits(round, before + failedRounds + 2));
        EXPECT_EQ(said(c.ends), 1) << ::testing::PrintToString(plainLines());
        EXPECT_EQ(said(c.begins), 1);
        registry->stopAll();  // its rounds' timer goes with the root
    }
}

// A root "ws" whose watch ended, and whose path answers again with edited.txt changed to "after\n"
// and made.txt made meanwhile.
class WatchedAgainTest : public WatcherTest {
protected:
    // Those changes are sent from the rescan (edited.txt's of `editedKind`, any where empty), the log
    // says why, and the new watch delivers a later change.
    void expectTheReturnSentAndWatched(const std::string& editedKind) {
        const auto edited = publishing->waitFor(changeOf("phoneA", "edited.txt", editedKind));
        ASSERT_FALSE(edited.empty()) << ::testing::PrintToString(plainLines());
        EXPECT_EQ(decoded(edited.back()).content(), "after\n");
        EXPECT_FALSE(publishing->waitFor(changeOf("phoneA", "made.txt", "create")).empty());
        EXPECT_TRUE(anyLineContains(plainLines(), "[Watch " + root +
                                                      "/ws] its path answers again: watched again; the changes made "
                                                      "meanwhile are sent from a rescan against the mirror"));
        write("ws/later.txt", "x");
        EXPECT_FALSE(publishing->waitFor(changeOf("phoneA", "later.txt", "create")).empty());
    }
};

// The kernel ended the root's watch (its folder went); once its path answers again the root is
// watched again, what changed meanwhile is sent from a rescan against the mirror, and the new
// watch delivers.
TEST_F(WatchedAgainTest, ARootWhoseWatchEndedIsWatchedAgainOnceItsPathAnswers) {
    write("ws/kept.txt", "same\n");
    write("ws/edited.txt", "before\n");
    platform::TimerClock::Hold clock;
    makeRegistry();
    watch("phoneA", "ws");
    waitForInitialSync(root + "/ws");
    fs::remove_all(root + "/ws");
    ASSERT_TRUE(waitUntil([&] {
        return anyLineContains(plainLines(), "[Watch] the watch of " + root +
                                                 "/ws ended: its file system was unmounted or its folder removed");
    })) << ::testing::PrintToString(plainLines());
    // The files' removal is sent as it happens.
    ASSERT_FALSE(publishing->waitFor(changeOf("phoneA", "edited.txt", "delete")).empty());
    ASSERT_FALSE(publishing->waitFor(changeOf("phoneA", "kept.txt", "delete")).empty());
    // A look while the path is still away finds nothing and looks again later.
    ASSERT_TRUE(clock.awaitAndExpire("watch root return", 1));
    ASSERT_TRUE(clock.awaitWaits("watch root return", 2));
    write("ws/kept.txt", "same\n");
    write("ws/edited.txt", "after\n");
    write("ws/made.txt", "new\n");
    publishing->clear();
    ASSERT_TRUE(clock.awaitAndExpire("watch root return", 2));
    // The removal was sent as it happened: what came back is sent as made.
    expectTheReturnSentAndWatched("create");
}

// The workspace is a mount that goes, as a network mount's does when its server leaves, and comes
// back at the same path: while the folder it covered shows, the root is not taken back; once
// mounted again it is watched again, what changed on it meanwhile is sent from a rescan against
// the mirror, and the new watch delivers.
TEST_F(WatchedAgainTest, AWorkspaceWhoseMountWentIsWatchedAgainOnceMountedAgain) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "this machine cannot mount a FUSE file system";
    tamzil::testing::FuseMirror mount(root + "/ws");
    std::ofstream(mount.backing() / "kept.txt") << "same\n";
    std::ofstream(mount.backing() / "edited.txt") << "before\n";
    platform::TimerClock::Hold clock;
    makeRegistry();
    watch("phoneA", "ws");
    waitForInitialSync(root + "/ws");
    mount.unmount();
    ASSERT_TRUE(waitUntil([&] {
        return anyLineContains(plainLines(), "[Watch] the watch of " + root +
                                                 "/ws ended: its file system was unmounted or its folder removed");
    })) << ::testing::PrintToString(plainLines());
    // The folder the mount covered answers, but it is not the workspace: looked at again later.
    ASSERT_TRUE(clock.awaitAndExpire("watch root return", 1));
    ASSERT_TRUE(clock.awaitWaits("watch root return", 2));
    std::ofstream(mount.backing() / "edited.txt") << "after\n";
    std::ofstream(mount.backing() / "made.txt") << "new\n";
    publishing->clear();
    mount.mountAgain();
    ASSERT_TRUE(clock.awaitAndExpire("watch root return", 2));
    expectTheReturnSentAndWatched("");
}

}  // namespace
}  // namespace tamzil::watchers::testing
