// Leases granted and ended as they are asked: behind a walk that hangs, beside another root's load or a state disk that hangs, under a watch limit many roots share, never to a device no longer trusted.
#include "Platform/FileEvents/InotifyWatchLimit.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Git/GitCommands.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "tests/Tamzil_Host/Watchers/WatcherFixture.hpp"
#include "tests/support/FuseMirror.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::watchers::testing {
namespace {

namespace asio = boost::asio;

class WatcherGrantTest : public WatcherTest {
protected:
    std::future<bus::BusRpcReply> watchStart(const std::string& device, const v1::Workspace& space,
                                             const std::string& path = "") {
        bus::BusRequestContext context;
        context.fromDevice = device;
        v1::fs::WatchStartRequest request;
        *request.mutable_workspace() = space;
        request.set_path(path);
        const auto rows = registry->methodRows();
        return asio::co_spawn(io.executor(), rows.at("watch_start")(request.SerializeAsString(), context, "user1"),
                              asio::use_future);
    }

    // "granted", or the refusal's text and code.
    static std::string outcomeOf(std::future<bus::BusRpcReply>& call) {
        try {
            v1::fs::WatchStartResponse response;
            if (!response.ParseFromString(call.get().payload)) return "undecodable";
            return response.watch_id().size() == 36 ? "granted" : "granted without an id";
        } catch (const host::BrokerError& error) {
            return error.message() + " (" + std::string(bus::wireString(error.code())) + ")";
        } catch (const bus::BusError& error) {
            return error.detail() + " (" + std::string(bus::wireString(error.code())) + ")";
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
    }

    std::future<v1::fs::WatchStopResponse> watchStop(const std::string& token) {
        v1::fs::WatchStopRequest request;
        request.set_watch_id(token);
        return asio::co_spawn(io.executor(), registry->watchStop(request), asio::use_future);
    }

    // Whether the call, run on the narrow pool, returned within the safety net.
    bool returnsOnThePool(std::function<void()> call) {
        const auto done = std::make_shared<std::promise<void>>();  // outlives a case whose call never returns
        asio::post(*narrowPool, [call = std::move(call), done] {
            call();
            done->set_value();
        });
        return done->get_future().wait_for(30s) == std::future_status::ready;
    }

    bool said(const std::string& text) const {
        const auto lines = plainLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    std::size_t watchesOf(const std::string& rootDir) {
        const auto state = registry->streamState(rootDir);
        return state ? state->watches : 0;
    }
    bool walked(const std::string& rootDir) {
        return waitUntil([&] {
            const auto state = registry->streamState(rootDir);
            return state && !state->walking;
        });
    }
};

// A workspace on a disk whose listing of one folder hangs: the lease is answered while the
// walk is blocked there, the rest of the tree is watched and reports, and a root on another
// disk is granted and reports as well.
TEST_F(WatcherGrantTest, ALeaseIsGrantedWhileItsWalkHangsInOneFolder) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    // other/deep is listed after sub whichever order the listing gives, so only another lane reaches it.
    for (const auto* folder : {"sub/inner", "other/deep/deeper"})
        std::filesystem::create_directories(disk.backing() / folder);
    std::ofstream(disk.backing() / "sub" / "inner" / "kept.txt") << "kept";
    std::ofstream(disk.backing() / "other" / "deep" / "old.txt") << "old";
    makeRegistry();
    const std::string hung = std::filesystem::canonical(disk.root()).string();
    v1::Workspace onTheDisk;
    onTheDisk.set_cwd(hung);

    disk.hang("opendir", "/sub");
    auto call = watchStart("phoneA", onTheDisk);
    ASSERT_TRUE(disk.waitUntilBlocked(1)) << "the walk never reached the hung folder";
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "the lease waited for the walk";
    EXPECT_EQ(outcomeOf(call), "granted");
    EXPECT_GE(disk.blocked(), 1) << "the walk was let go before the grant";

    // The root, sub (listed with the root), other, other/deep and its folder: all but what lies below sub.
    EXPECT_TRUE(waitUntil([&] { return watchesOf(hung) == 5; })) << watchesOf(hung) << " folders watched";
    EXPECT_TRUE(registry->streamState(hung)->walking);
    std::ofstream(disk.root() / "other" / "deep" / "deeper" / "new.txt") << "new";
    EXPECT_EQ(publishing->waitFor(changeOf("phoneA", "other/deep/deeper/new.txt")).size(), 1u);

    // Another root, on another disk, is untouched by the hung walk.
    write("src/a.txt", "a");
    auto elsewhere = watchStart("phoneA", workspace());
    ASSERT_EQ(elsewhere.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(outcomeOf(elsewhere), "granted");
    ASSERT_TRUE(walked(root));
    waitForInitialSync(root);
    write("src/b.txt", "b");
    EXPECT_EQ(publishing->waitFor(changeOf("phoneA", "src/b.txt")).size(), 1u);
    EXPECT_GE(disk.blocked(), 1);
    registry->stopAll();
    disk.release();
}

// Eight watches of a folder whose stat hangs: their checks run on the disk-work runner, not on
// the pool the leases and walks share, so while they hang a watch of the healthy workspace is
// granted and the pool's other work runs; at their bound each is answered with its path.
TEST_F(WatcherGrantTest, WatchesOfAFolderWhoseStatHangsHoldNoThreadOfTheSharedPool) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "sub");
    makeRegistry({}, 4);
    const std::string mounted = std::filesystem::canonical(disk.root()).string();
    v1::Workspace onTheDisk;
    onTheDisk.set_cwd(mounted);
    write("src/a.txt", "a");

    platform::TimerClock::Hold clock;
    disk.hang("getattr", "/sub");
    std::vector<std::future<bus::BusRpcReply>> hung;
    for (int i = 0; i < 8; ++i) hung.push_back(watchStart("phone" + std::to_string(i), onTheDisk, "sub"));
    ASSERT_TRUE(disk.waitUntilBlocked(1)) << "no check reached the hung folder";

    auto healthy = watchStart("phoneA", workspace());
    ASSERT_EQ(healthy.wait_for(30s), std::future_status::ready) << "the healthy watch waited for the hung checks";
    EXPECT_EQ(outcomeOf(healthy), "granted");
    std::promise<void> ran;
    asio::post(*narrowPool, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready) << "the shared pool is held";
    for (auto& call : hung) EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);

    // Each hung call's workspace check and its path's check, and the healthy one's two.
    ASSERT_TRUE(clock.awaitWaits(host::DiskWorkRunner::boundWaitName, 18));
    clock.advance(host::workspaceCheckBound);
    // Those that held a place are answered at their bound; those that waited in line, once every
    // place is written off, are refused as on a disk that is not answering. Each names its path.
    const std::string path = mounted + "/sub";
    const std::vector<std::string> expected = {
        host::DiskWorkRunner::unansweredText(path, host::workspaceCheckBound) + " (UNAVAILABLE)",
        host::DiskWorkRunner::stuckDiskText(path) + " (UNAVAILABLE)"};
    for (auto& call : hung) {
        ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
        const std::string outcome = outcomeOf(call);
        EXPECT_NE(std::find(expected.begin(), expected.end(), outcome), expected.end()) << outcome;
    }
    EXPECT_GE(disk.blocked(), 1);
    registry->stopAll();
    disk.release();
}

// The mirror's files.db on a state disk whose writes hang: the first watch is granted while its
// load waits on that disk, the load ends at the write's bound with its batch held, the one
// thread of the pool stays free, and a second root is granted, walked and loaded meanwhile.
// Once the disk answers both roots' files are stored, and the log says the mirror caught up.
TEST_F(WatcherGrantTest, WatchesAreGrantedWhileTheStateDisksWritesHang) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    platform::TimerClock::Hold clock;
    mirrorOnAStateDisk();
    gitService.reset();  // no child is started while the state disk hangs: its exec would close files.db
    WatcherRegistry::Timing timing;
    makeRegistry(timing, 1);
    write("src/a.txt", "a");
    const std::string other = home.string() + "/other";
    std::filesystem::create_directories(other);
    std::ofstream(other + "/b.txt") << "b";
    v1::Workspace second;
    second.set_cwd(other);

    stateDisk->hang("create,write,fsync,open", "/");
    auto first = watchStart("phoneA", workspace());
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "the first watch waited on the state disk";
    EXPECT_EQ(outcomeOf(first), "granted");
    ASSERT_TRUE(stateDisk->waitUntilBlocked(1)) << "the load never reached the state disk";
    const auto ran = std::make_shared<std::promise<void>>();  // outlives a test that fails while the pool is held
    asio::post(*narrowPool, [ran] { ran->set_value(); });
    EXPECT_EQ(ran->get_future().wait_for(30s), std::future_status::ready) << "the load's write holds the pool";
    clock.advance(timing.mirrorWriteBound + 1s);  // the batch is answered at its bound, and held
    waitForInitialSync(root);

    auto next = watchStart("phoneA", second);
    ASSERT_EQ(next.wait_for(30s), std::future_status::ready) << "the second watch waited on the state disk";
    EXPECT_EQ(outcomeOf(next), "granted");
    ASSERT_TRUE(walked(other));
    waitForInitialSync(other);
    EXPECT_GE(stateDisk->blocked(), 1) << "the state disk answered before the loads ended";
    const std::string prefix = "[Watch " + root + "] ";
    const auto said = [&](const std::string& text) {
        const auto lines = plainLines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(said(prefix + "mirror write of 1 loaded files did not answer: disk did not answer within 10 s: files.db"),
              1)
        << ::testing::PrintToString(plainLines());

    stateDisk->release();
    // Each pause before the next try is stepped until both roots' batches are stored.
    ASSERT_TRUE(retriedUntil(clock, [&] { return storedPaths(root) == "src/a.txt" && storedPaths(other) == "b.txt"; }))
        << storedPaths(root) << " / " << storedPaths(other);
    EXPECT_TRUE(waitUntil([&] { return said(prefix + "mirror caught up: 1 change(s) stored after files.db did not answer") == 1; }))
        << ::testing::PrintToString(plainLines());
}

// While files.db's writes hang, the last lease of a root ends each way it can: by watch_stop, by
// its expiry and by its device's unpair. Each is answered on the pool's one thread, which then
// grants a watch of another root, whose changes reach the phone; once the disk answers, the
// ended roots' rows are gone from files.db and the other root's are stored.
TEST_F(WatcherGrantTest, ARootsLastLeaseEndsWhileTheStateDisksWritesHang) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    platform::TimerClock::Hold clock;
    mirrorOnAStateDisk();
    gitService.reset();  // no child is started while the state disk hangs: its exec would close files.db
    makeRegistry({}, 1);
    const std::vector<std::string> ended = {root + "/stopped", root + "/expired", root + "/unpaired"};
    for (const auto& folder : ended) write(folder.substr(root.size() + 1) + "/kept.txt", "kept");
    write("other/a.txt", "a");
    const std::string stopped = watch("phoneA", "stopped");
    registry->acquireLease(ended[1], workspace(), "user1.phoneB", "phoneB", "user1", {},
                           std::chrono::system_clock::now() - 1s);
    watch("phoneC", "unpaired");
    for (const auto& folder : ended) {
        waitForInitialSync(folder);
        ASSERT_EQ(storedPaths(folder), "kept.txt");
    }

    stateDisk->hang("create,write,fsync,open", "/");
    auto stop = watchStop(stopped);
    ASSERT_EQ(stop.wait_for(30s), std::future_status::ready) << "watch_stop waited on the state disk";
    EXPECT_TRUE(stop.get().stopped());
    ASSERT_TRUE(stateDisk->waitUntilBlocked(1)) << "the removal of the rows never reached the state disk";
    EXPECT_TRUE(returnsOnThePool([this] { registry->expireStaleLeases(); })) << "the expiry waited on the state disk";
    EXPECT_TRUE(returnsOnThePool([this] { registry->endLeasesOfDevice("phoneC", "user1"); }))
        << "the unpair waited on the state disk";
    for (const auto& folder : ended) EXPECT_FALSE(registry->streamState(folder)) << folder;
    v1::Workspace other;
    other.set_cwd(root + "/other");
    auto granted = watchStart("phoneA", other);
    ASSERT_EQ(granted.wait_for(30s), std::future_status::ready) << "the other watch waited on the state disk";
    EXPECT_EQ(outcomeOf(granted), "granted");
    ASSERT_TRUE(walked(root + "/other"));
    write("other/b.txt", "b");
    EXPECT_FALSE(publishing->waitFor(changeOf("phoneA", "b.txt")).empty());
    EXPECT_GE(stateDisk->blocked(), 1) << "the state disk answered before the other root's change was sent";

    stateDisk->release();
    for (const auto& folder : ended) EXPECT_TRUE(waitUntil([&] { return storedPaths(folder).empty(); })) << folder;
    EXPECT_TRUE(waitUntil([&] { return storedPaths(root + "/other") == "a.txt|b.txt"; }))
        << storedPaths(root + "/other");
}

// A root is watched again before files.db has removed its rows: the change write that held the
// disk lands its old row late, the removal waits its pause, and a change of the new watch is
// stored first. That write removes the old rows before its own, so the removal's late try finds
// nothing left to remove, and the new watch keeps its rows.
TEST_F(WatcherGrantTest, ARootWatchedAgainBeforeItsRowsAreRemovedKeepsItsNewRows) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    platform::TimerClock::Hold clock;
    mirrorOnAStateDisk();
    gitService.reset();  // no child is started while the state disk hangs (see above)
    diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{});
    WatcherRegistry::Timing timing;
    makeRegistry(timing);
    write("a.txt", "old");
    const std::string first = watch("phoneA");
    waitForInitialSync(root);
    ASSERT_TRUE(walked(root));
    ASSERT_EQ(storedPaths(root), "a.txt");
    const std::string prefix = "[Watch " + root + "] ";

    stateDisk->hang("create,write,fsync,open", "/");
    write("a.txt", "in the hang");
    ASSERT_FALSE(publishing->waitFor(changeOf("phoneA", "a.txt")).empty());
    ASSERT_TRUE(stateDisk->waitUntilBlocked(1));
    clock.advance(timing.mirrorWriteBound + 1s);  // the change's write is written off, its thread in the disk
    ASSERT_TRUE(waitUntil([&] { return said(prefix + "mirror write of a.txt did not answer"); }));
    auto stop = watchStop(first);
    ASSERT_EQ(stop.wait_for(30s), std::future_status::ready) << "watch_stop waited for the write the disk holds";
    EXPECT_TRUE(stop.get().stopped());
    ASSERT_TRUE(waitUntil([&] {
        return said(prefix + "mirror rows of the unwatched root not removed yet: " +
                    host::DiskWorkRunner::stuckDiskText("files.db") + "; removed once files.db answers");
    })) << ::testing::PrintToString(plainLines());

    watch("phoneA");
    waitForInitialSync(root);
    ASSERT_TRUE(walked(root));
    EXPECT_TRUE(said(prefix + "mirror write of 1 loaded files did not answer"));
    stateDisk->release();
    const std::string database = (stateDisk->root() / "files.db").string();
    ASSERT_TRUE(waitUntil([&] { return diskWork->writtenOffOn(database) == 0; }));  // the old row has landed
    write("b.txt", "made again");
    ASSERT_FALSE(publishing->waitFor(changeOf("phoneA", "b.txt")).empty());
    ASSERT_TRUE(waitUntil([&] { return storedPaths(root).find("b.txt") != std::string::npos; }));

    // The removal's try and the load's batch, each after its pause.
    EXPECT_TRUE(retriedUntil(clock, [&] {
        return said(prefix + "mirror rows of the unwatched root removed once files.db answered") &&
               storedPaths(root) == "a.txt|b.txt";
    })) << storedPaths(root) << "\n" << ::testing::PrintToString(plainLines());
    for (const auto& [path, content] : {std::pair{"a.txt", "in the hang"}, std::pair{"b.txt", "made again"}}) {
        const auto record = mirror->record(root, path);
        ASSERT_TRUE(record) << path;
        EXPECT_EQ(record->current.content, content) << path;
    }
}

// Two roots load at once, one on a slow disk whose read of one file hangs: the other root's whole
// load and a change of it are stored meanwhile (a hung read holds no lock of the mirror), and once
// the read goes on every file of both roots is in files.db, and no write of either failed.
TEST_F(WatcherGrantTest, TwoRootsLoadingAtOnceStoreEveryFileOfBoth) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    constexpr int filesEach = 120;
    for (int index = 0; index < filesEach; ++index) {
        std::ofstream(disk.backing() / ("f" + std::to_string(index) + ".txt")) << index;
        write("plain/f" + std::to_string(index) + ".txt", std::to_string(index));
    }
    WatcherRegistry::Timing timing;
    timing.syncBatchSize = 7;  // many batches of each root, so their writes meet
    makeRegistry(timing);
    const std::string slow = std::filesystem::canonical(disk.root()).string();
    const std::string plain = root + "/plain";
    const auto rowsOf = [&](const std::string& rootDir) {
        return sqlite("SELECT count(*) FROM files WHERE root_dir = '" + rootDir + "' AND hash != ''");
    };
    v1::Workspace onTheDisk;
    onTheDisk.set_cwd(slow);

    disk.delay(2ms);
    disk.hang("read", "/f60.txt");
    auto call = watchStart("phoneA", onTheDisk);
    ASSERT_TRUE(disk.waitUntilBlocked(1)) << "the slow root's load never reached the hung file";
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(outcomeOf(call), "granted");
    EXPECT_FALSE(watch("phoneA", "plain").empty());
    waitForInitialSync(plain);
    EXPECT_EQ(rowsOf(plain), std::to_string(filesEach));
    EXPECT_GE(disk.blocked(), 1) << "the slow root's load ended before the other's";

    disk.release();
    write("plain/late.txt", "late");
    EXPECT_EQ(publishing->waitFor(changeOf("phoneA", "late.txt")).size(), 1u);
    waitForInitialSync(slow);
    EXPECT_EQ(rowsOf(slow), std::to_string(filesEach));
    EXPECT_EQ(rowsOf(plain), std::to_string(filesEach + 1));
    for (const auto& line : plainLines()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    registry->stopAll();
}

// Two roots, one on a disk whose reads of six files of one folder hang: the folder's files are
// one step, so its first file holds one place and the rest wait behind it; the plain root's whole
// load is stored and a change of it reaches the feed meanwhile. At its bound that file is said and
// the folder's other files are read on their own, four at once; once four places of the disk are
// written off its other reads are refused, so the load ends, each hung file said once, and once
// the disk answers they are read again.
TEST_F(WatcherGrantTest, AHungDisksReadsHoldOnlyTheLoadOfItsOwnRoot) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    constexpr int hungFiles = 6;
    constexpr int plainFiles = 40;
    std::filesystem::create_directories(disk.backing() / "hung");
    for (int index = 0; index < hungFiles; ++index)
        std::ofstream(disk.backing() / "hung" / ("h" + std::to_string(index) + ".txt")) << index;
    for (int index = 0; index < plainFiles; ++index)
        write("plain/f" + std::to_string(index) + ".txt", std::to_string(index));
    WatcherRegistry::Timing timing;
    timing.snapshotReadBound = 10s;
    diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{});
    makeRegistry(timing);
    const std::string slow = std::filesystem::canonical(disk.root()).string();
    const std::string plain = root + "/plain";
    const auto rowsOf = [&](const std::string& rootDir) {
        return sqlite("SELECT count(*) FROM files WHERE root_dir = '" + rootDir + "' AND hash != ''");
    };
    const auto saidOf = [&](const std::string& what) {
        const auto lines = plainLines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("initial sync left hung/h") != std::string::npos && line.find(what) != std::string::npos;
        });
    };
    v1::Workspace onTheDisk;
    onTheDisk.set_cwd(slow);

    platform::TimerClock::Hold clock;
    disk.hang("read", "/hung");
    auto call = watchStart("phoneA", onTheDisk);
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(outcomeOf(call), "granted");
    ASSERT_TRUE(disk.waitUntilBlocked(1)) << "the hung root's load never reached the hung folder";

    EXPECT_FALSE(watch("phoneA", "plain").empty());
    waitForInitialSync(plain);
    EXPECT_EQ(rowsOf(plain), std::to_string(plainFiles));
    write("plain/late.txt", "late");
    EXPECT_EQ(publishing->waitFor(changeOf("phoneA", "late.txt")).size(), 1u);
    EXPECT_EQ(disk.blocked(), 1) << "the folder's other files were read beside its hung first one";
    EXPECT_FALSE(registry->initialSyncComplete(slow));

    // At its bound the first file is said, and the rest are read on their own: three more places.
    clock.advance(timing.snapshotReadBound);
    ASSERT_TRUE(disk.waitUntilBlocked(4)) << "the folder's other files were not read after its hung one";
    EXPECT_EQ(saidOf("disk did not answer within 10 s: hung/h"), 1) << "the folder's first file, in its listing's order";
    clock.advance(timing.snapshotReadBound);
    waitForInitialSync(slow);
    EXPECT_EQ(rowsOf(slow), "0");
    EXPECT_EQ(saidOf("unread: "), hungFiles) << "each hung file is said once";
    // The first and the three with places at least; the others may be refused as of a stuck disk.
    EXPECT_GE(saidOf("disk did not answer within 10 s: hung/h"), 4);
    EXPECT_GE(disk.blocked(), 4);

    // Read again once the written-off reads have left the disk's places (else the retry is refused too).
    disk.release();
    ASSERT_TRUE(waitUntil([&] { return registry->streamState(slow).has_value() && diskWork->writtenOffOn(slow) == 0; }));
    ASSERT_TRUE(clock.awaitAndExpire("initial sync retry", 1));
    EXPECT_TRUE(waitUntil([&] { return rowsOf(slow) == std::to_string(hungFiles); })) << rowsOf(slow);
    registry->stopAll();
}

// The disk-work steps begun while the clock was held.
std::size_t boundsIn(const std::vector<platform::TimerClock::Wait>& waits) {
    return static_cast<std::size_t>(std::count_if(waits.begin(), waits.end(), [](const platform::TimerClock::Wait& wait) {
        return wait.name == host::DiskWorkRunner::boundWaitName;
    }));
}

// A root of three folders of fifty files: each folder's files are read in one step of the
// disk-work runner, not a step a file, so the load arms a handful of bounds, not one a file.
TEST_F(WatcherGrantTest, AFoldersFilesAreReadInOneStepOfTheDiskWorkRunner) {
    constexpr int folders = 3;
    constexpr int filesEach = 50;
    for (int folder = 0; folder < folders; ++folder)
        for (int index = 0; index < filesEach; ++index)
            write("tree/d" + std::to_string(folder) + "/f" + std::to_string(index) + ".txt", std::to_string(index));
    makeRegistry();
    const std::string tree = root + "/tree";
    // The look-up of git, once a process and in steps of its own, is not the load's.
    (void)git::gitExecutablePath();
    platform::TimerClock::Hold clock;
    EXPECT_FALSE(watch("phoneA", "tree").empty());
    waitForInitialSync(tree);
    EXPECT_EQ(sqlite("SELECT count(*) FROM files WHERE root_dir = '" + tree + "' AND hash != ''"),
              std::to_string(folders * filesEach));
    EXPECT_LE(boundsIn(clock.waits()), static_cast<std::size_t>(folders + 4)) << "steps of the load and the lease's checks";
}

// Fifty files of a folder rewritten at once: each change reaches the phone with the version it
// replaces, and files.db stores them all, in a few steps of the disk-work runner for the
// batches' reads, the mirror's versions and its writes, not steps a file.
TEST_F(WatcherGrantTest, AFoldersChangesAreReadAndStoredInAFewStepsNotStepsAFile) {
    constexpr int files = 50;
    const auto nameOf = [](int index) { return "tree/d/f" + std::to_string(index) + ".txt"; };
    for (int index = 0; index < files; ++index) write(nameOf(index), "old " + std::to_string(index));
    gitService.reset();  // no diff pushes: their steps are not the feed's
    makeRegistry();
    watch("phoneA");
    waitForInitialSync(root);
    ASSERT_TRUE(waitUntil([&] {
        const auto state = registry->streamState(root);
        return state && !state->walking;
    }));
    platform::TimerClock::Hold clock;
    for (int index = 0; index < files; ++index) write(nameOf(index), "new " + std::to_string(index));
    for (int index = 0; index < files; ++index) {
        const auto items = publishing->waitFor(changeOf("phoneA", nameOf(index)));
        ASSERT_FALSE(items.empty()) << nameOf(index);
        const auto event = sentChange(items.back());
        EXPECT_EQ(event.content(), "new " + std::to_string(index));
        EXPECT_EQ(event.previous_content(), "old " + std::to_string(index));
    }
    EXPECT_TRUE(waitUntil([&] {
        return sqlite("SELECT count(*) FROM files WHERE root_dir = '" + root + "' AND content LIKE 'new %'") ==
               std::to_string(files);
    }));
    EXPECT_LT(boundsIn(clock.waits()), static_cast<std::size_t>(files)) << "a step a file";
    registry->stopAll();
}

// Three files of a folder rewritten while the middle one's reads hang: at its bound (which holds
// the root's changes, those read with it in its batch too) the first is sent with the version it
// replaces, the hung one without its contents (said with its path), and the last, read on its
// own after it, as the first.
TEST_F(WatcherGrantTest, AHungFileAmongAFoldersChangesLeavesTheOthersSentWithTheirVersions) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "batch");
    for (const char* name : {"a", "b", "c"}) std::ofstream(disk.backing() / "batch" / (std::string(name) + ".txt")) << "old " << name;
    WatcherRegistry::Timing timing;
    timing.snapshotReadBound = 10s;
    gitService.reset();
    makeRegistry(timing);
    const std::string slow = std::filesystem::canonical(disk.root()).string();
    v1::Workspace onTheDisk;
    onTheDisk.set_cwd(slow);
    auto call = watchStart("phoneA", onTheDisk);
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(outcomeOf(call), "granted");
    waitForInitialSync(slow);
    ASSERT_TRUE(waitUntil([&] {
        const auto state = registry->streamState(slow);
        return state && !state->walking;
    }));

    platform::TimerClock::Hold clock;
    disk.hang("read", "/batch/b.txt");
    for (const char* name : {"a", "b", "c"}) std::ofstream(disk.root() / "batch" / (std::string(name) + ".txt")) << "new " << name;
    ASSERT_TRUE(disk.waitUntilBlocked(1)) << "the change handling never read the hung file";

    clock.advance(timing.snapshotReadBound);
    const auto first = publishing->waitFor(changeOf("phoneA", "batch/a.txt"));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(sentChange(first.back()).content(), "new a");
    EXPECT_EQ(sentChange(first.back()).previous_content(), "old a");
    const auto hung = publishing->waitFor(changeOf("phoneA", "batch/b.txt"));
    ASSERT_FALSE(hung.empty());
    EXPECT_FALSE(sentChange(hung.back()).content_included());
    EXPECT_TRUE(waitUntil([&] {
        const auto lines = plainLines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("change of batch/b.txt left unread: disk did not answer within 10 s: batch/b.txt") !=
                   std::string::npos;
        });
    })) << ::testing::PrintToString(plainLines());
    const auto last = publishing->waitFor(changeOf("phoneA", "batch/c.txt"));
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(sentChange(last.back()).content(), "new c");
    EXPECT_EQ(sentChange(last.back()).previous_content(), "old c");
    registry->stopAll();
    disk.release();
}

// A change whose read hangs holds only its own root's change handling: another root's change
// reaches the feed while it is blocked, and at its bound the hung change is sent without its
// contents, its path said in the log.
TEST_F(WatcherGrantTest, AChangeWhoseReadHangsHoldsOnlyItsOwnRootsChanges) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "hung");
    write("plain/a.txt", "a");
    WatcherRegistry::Timing timing;
    timing.snapshotReadBound = 10s;
    makeRegistry(timing);
    const std::string slow = std::filesystem::canonical(disk.root()).string();
    const std::string plain = root + "/plain";
    v1::Workspace onTheDisk;
    onTheDisk.set_cwd(slow);
    auto call = watchStart("phoneA", onTheDisk);
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(outcomeOf(call), "granted");
    EXPECT_FALSE(watch("phoneA", "plain").empty());
    waitForInitialSync(slow);
    waitForInitialSync(plain);

    platform::TimerClock::Hold clock;
    disk.hang("read", "/hung");
    std::ofstream(disk.root() / "hung" / "x.txt") << "x";
    ASSERT_TRUE(disk.waitUntilBlocked(1)) << "the change handling never read the hung file";
    write("plain/late.txt", "late");
    EXPECT_EQ(publishing->waitFor(changeOf("phoneA", "late.txt")).size(), 1u);
    EXPECT_GE(disk.blocked(), 1) << "the hung read was let go before the other root's change";

    clock.advance(timing.snapshotReadBound);
    EXPECT_GE(publishing->waitFor(changeOf("phoneA", "hung/x.txt")).size(), 1u);
    EXPECT_TRUE(waitUntil([&] {
        const auto lines = plainLines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("change of hung/x.txt left unread: disk did not answer within 10 s: hung/x.txt") !=
                   std::string::npos;
        });
    }));
    registry->stopAll();
    disk.release();
}

// Ten roots of 20 folders under a limit of 100 watches: the host keeps 10 in reserve and the
// roots share the other 90 alike (9 each, whichever came first), each reports a new file, and
// an eleventh root is still granted, its part taken back from the others (8 each).
TEST_F(WatcherGrantTest, RootsShareTheHostsPartOfTheWatchLimitAlike) {
    const auto rootOf = [&](int index) { return root + "/r" + std::to_string(index); };
    for (int index = 0; index <= 10; ++index)
        for (int folder = 0; folder < 19; ++folder)
            std::filesystem::create_directories(rootOf(index) + "/d" + std::to_string(folder));
    WatcherRegistry::Timing timing;
    timing.watchLimit = platform::InotifyWatchLimit::standIn(100);
    makeRegistry(timing);
    const auto countsOf = [&](int roots) {
        std::vector<std::size_t> counts;
        for (int index = 0; index < roots; ++index) counts.push_back(watchesOf(rootOf(index)));
        return counts;
    };
    for (int index = 0; index < 10; ++index) {
        EXPECT_FALSE(watch("phoneA", "r" + std::to_string(index)).empty());
        ASSERT_TRUE(walked(rootOf(index)));
    }
    // A root busy making a watch when another takes back from it gives back just after.
    EXPECT_TRUE(waitUntil([&] { return countsOf(10) == std::vector<std::size_t>(10, 9); }))
        << ::testing::PrintToString(countsOf(10));
    EXPECT_EQ(timing.watchLimit->held(), 90u);
    for (int index = 0; index < 10; ++index) {
        waitForInitialSync(rootOf(index));
        write("r" + std::to_string(index) + "/new.txt", "x");
        EXPECT_EQ(publishing->waitFor(changeOf("phoneA", "new.txt"), index + 1).size(), std::size_t(index + 1)) << index;
    }

    EXPECT_FALSE(watch("phoneA", "r10").empty());
    ASSERT_TRUE(walked(rootOf(10)));
    EXPECT_TRUE(waitUntil([&] { return countsOf(11) == std::vector<std::size_t>(11, 8); }))
        << ::testing::PrintToString(countsOf(11));
    waitForInitialSync(rootOf(10));
    write("r10/new.txt", "x");
    EXPECT_EQ(publishing->waitFor(changeOf("phoneA", "new.txt"), 11).size(), 11u);
}

// A lease asked for a device that is not trusted at that moment is refused as the request gate
// refuses its calls, and nothing of it is held or stored: whether the trust had ended before the
// ask, or ends while the lease is granted (after the revoke's end of the device's leases ran).
TEST_F(WatcherGrantTest, NoLeaseIsGrantedToADeviceNotTrustedAtThatMoment) {
    struct Case {
        const char* name;
        int trustedAnswers;  // the device passes this many questions, then no more
    };
    for (const auto& c : {Case{"untrusted when asked", 0}, Case{"revoked while granted", 1}}) {
        SCOPED_TRACE(c.name);
        auto answers = std::make_shared<std::atomic<int>>(c.trustedAnswers);
        deviceTrusted = [answers](const std::string&, const std::string& device) {
            return device != "phoneGone" || answers->fetch_sub(1) > 0;
        };
        makeRegistry();
        auto call = watchStart("phoneGone", workspace());
        EXPECT_EQ(outcomeOf(call), "this device is not paired with this Mac (PERMISSION)");
        EXPECT_EQ(registry->watchingDeviceIds(workspace()), std::vector<std::string>{});
        EXPECT_FALSE(registry->streamState(root).has_value()) << "the root is still watched";
        std::ifstream stored(home / "config" / "defaults.json");
        const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("phoneGone"), std::string::npos) << text;

        auto trusted = watchStart("phoneA", workspace());
        EXPECT_EQ(outcomeOf(trusted), "granted");
        registry->stopAll();
    }
}

}  // namespace
}  // namespace tamzil::watchers::testing
