// FileEventStream over real inotify: kinds and merging, new folders, skipped folders, HEAD renames, the watch limit.
#include "Platform/FileEvents/FileEventStream.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace tamzil::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits until the start's walk of the stream's tree has ended.
bool walked(const FileEventStream& stream) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (stream.walking())
        if (std::chrono::steady_clock::now() > end) return false;
        else std::this_thread::sleep_for(5ms);
    return true;
}

class FileEventStreamTest : public ::testing::Test {
protected:
    FileEventStreamTest() : root(fs::canonical(directory.path()).string()) {}
    ~FileEventStreamTest() override {
        if (stream) stream->stop();
        walkPool.join();
    }

    void start(std::shared_ptr<InotifyWatchLimit> watchLimit = nullptr, bool untilWalked = true) {
        FileEventStream::Options options;
        options.root = root;
        // Every folder a walk meets passes here: where it runs tells where the walk runs.
        options.skipFolder = [this](const std::string& relative) {
            std::lock_guard guard(mutex);
            ++walkVisits;
            if (io.context().get_executor().running_in_this_thread()) walkedOnEventThread.push_back(relative);
            return relative == "node_modules" || relative == ".git";
        };
        options.shallowFolders = {".git"};
        options.watchLimit = std::move(watchLimit);
        options.walkExecutor = walkPool.get_executor();
        options.onEvents = [this](std::vector<FileEvent> events) {
            std::lock_guard guard(mutex);
            for (auto& event : events) {
                EXPECT_TRUE(event.path.starts_with(root + "/")) << event.path;
                flagsByPath[event.path.substr(root.size() + 1)] |= event.flags;
                ++batchEntries[event.path.substr(root.size() + 1)];
            }
            changed.notify_all();
        };
        options.onOverflow = [this] {
            std::lock_guard guard(mutex);
            ++overflows;
            changed.notify_all();
        };
        options.log = [this](const std::string& line) {
            if (beforeLogLine) beforeLogLine(line);
            std::lock_guard guard(mutex);
            logLines.push_back(line);
            changed.notify_all();
        };
        stream = FileEventStream::start(io.executor(), std::move(options));
        if (untilWalked) ASSERT_TRUE(walked(*stream)) << "the start's walk did not end";
    }

    // Waits until the path was reported with every bit of `flags`.
    bool waitFor(const std::string& relative, std::uint32_t flags) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, 30s, [&] { return (flagsByPath[relative] & flags) == flags && flagsByPath[relative]; });
    }
    void write(const std::string& relative, const std::string& text) {
        fs::create_directories(fs::path(root + "/" + relative).parent_path());
        std::ofstream(root + "/" + relative) << text;
    }
    std::uint32_t flagsOf(const std::string& relative) {
        std::lock_guard guard(mutex);
        return flagsByPath.contains(relative) ? flagsByPath[relative] : 0;
    }

    // The folders walks met on the event thread, and how many they met anywhere.
    std::vector<std::string> walkedOnEventThreadSince(std::size_t& visits) {
        std::lock_guard guard(mutex);
        visits = walkVisits;
        return walkedOnEventThread;
    }

    tamzil::testing::TemporaryDirectory directory;
    std::string root;
    // Outlives the loop, whose last handlers may hold the stream and so its walk strand.
    boost::asio::thread_pool walkPool{2};
    tamzil::testing::IoThread io;
    std::shared_ptr<FileEventStream> stream;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::uint32_t> flagsByPath;
    std::map<std::string, int> batchEntries;
    std::vector<std::string> logLines;
    // Runs on the stream's thread as each line is logged, before it is kept.
    std::function<void(const std::string&)> beforeLogLine;
    int overflows = 0;
    std::size_t walkVisits = 0;
    std::vector<std::string> walkedOnEventThread;
};

TEST_F(FileEventStreamTest, ReportsKindsMergedPerPathAndFollowsNewFolders) {
    write("old.txt", "x");
    fs::create_directories(root + "/node_modules/pkg");
    start();
    // Both writes are made while the reader is held up, so both fall in one merge window.
    std::promise<void> release;
    std::promise<void> holding;
    boost::asio::post(io.executor(), [&holding, released = release.get_future().share()] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    write("a.txt", "one");
    write("a.txt", "two");
    release.set_value();
    ASSERT_TRUE(waitFor("a.txt", FileEventFlags::created | FileEventFlags::modified));
    EXPECT_EQ(batchEntries["a.txt"], 1);  // merged into one entry

    fs::rename(root + "/old.txt", root + "/new.txt");
    ASSERT_TRUE(waitFor("old.txt", FileEventFlags::renamed));
    ASSERT_TRUE(waitFor("new.txt", FileEventFlags::renamed));
    fs::remove(root + "/a.txt");
    ASSERT_TRUE(waitFor("a.txt", FileEventFlags::removed));

    fs::create_directories(root + "/sub/deeper");
    ASSERT_TRUE(waitFor("sub", FileEventFlags::created | FileEventFlags::isDirectory));
    write("sub/deeper/file.txt", "inside");
    ASSERT_TRUE(waitFor("sub/deeper/file.txt", FileEventFlags::modified));

    write("node_modules/pkg/index.js", "skipped");
    write("marker.txt", "after");
    ASSERT_TRUE(waitFor("marker.txt", FileEventFlags::created));
    EXPECT_EQ(flagsOf("node_modules/pkg/index.js"), 0u);
}

TEST_F(FileEventStreamTest, SeesHeadWrittenThroughALockFileAndRename) {
    start();
    fs::create_directories(root + "/.git/objects");  // a repository made after the stream started
    ASSERT_TRUE(waitFor(".git", FileEventFlags::created));
    write(".git/HEAD", "ref: refs/heads/main\n");
    write(".git/HEAD.lock", "ref: refs/heads/topic\n");
    fs::rename(root + "/.git/HEAD.lock", root + "/.git/HEAD");
    ASSERT_TRUE(waitFor(".git/HEAD", FileEventFlags::renamed));
    write(".git/objects/ab", "not watched");
    write("after.txt", "x");
    ASSERT_TRUE(waitFor("after.txt", FileEventFlags::created));
    EXPECT_EQ(flagsOf(".git/objects/ab"), 0u);
}

TEST_F(FileEventStreamTest, LogsTheWatchLimitOnceAndKeepsTheWatchedFolders) {
    for (const auto* folder : {"a", "b", "c", "d"}) fs::create_directories(root + "/" + folder);
    start(InotifyWatchLimit::standIn(2));  // the root and one folder
    fs::create_directories(root + "/e");
    write("top.txt", "x");
    ASSERT_TRUE(waitFor("top.txt", FileEventFlags::created));
    ASSERT_TRUE(waitFor("e", FileEventFlags::created));
    std::lock_guard guard(mutex);
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_NE(logLines[0].find("max_user_watches 2"), std::string::npos) << logLines[0];
    EXPECT_EQ(stream->watchCount(), 2u);
}

TEST_F(FileEventStreamTest, AQueueOverflowAsksForARescanAndFolderWatchesGoOn) {
    fs::create_directories(root + "/bulk");
    start();
    // While the reader is held up, more events arrive than the kernel queues.
    std::promise<void> release;
    std::promise<void> holding;
    boost::asio::post(io.executor(), [&] {
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    for (int i = 0; i < 9'000; ++i) std::ofstream(root + "/bulk/f" + std::to_string(i));
    fs::create_directories(root + "/made-meanwhile");
    release.set_value();
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, 30s, [&] { return overflows > 0; }));
    }
    write("made-meanwhile/after.txt", "x");
    ASSERT_TRUE(waitFor("made-meanwhile/after.txt", FileEventFlags::created));
    std::size_t visits = 0;
    EXPECT_EQ(walkedOnEventThreadSince(visits), std::vector<std::string>{});  // the re-walk ran on the walk pool
    EXPECT_GE(visits, 3u);  // bulk at the start, bulk and made-meanwhile again after the overflow
}

TEST_F(FileEventStreamTest, AFolderMovedInIsWalkedOffTheEventThreadAndReported) {
    tamzil::testing::TemporaryDirectory elsewhere;
    const std::string tree = (elsewhere.path() / "tree").string();
    for (int i = 0; i < 20; ++i) {
        fs::create_directories(tree + "/f" + std::to_string(i) + "/inner");
        std::ofstream(tree + "/f" + std::to_string(i) + "/inner/file.txt") << i;
    }
    start();
    std::size_t visitsBefore = 0;
    walkedOnEventThreadSince(visitsBefore);
    fs::rename(tree, root + "/tree");
    ASSERT_TRUE(waitFor("tree", FileEventFlags::renamed | FileEventFlags::isDirectory));
    ASSERT_TRUE(waitFor("tree/f19/inner/file.txt", FileEventFlags::created));
    write("tree/f3/inner/later.txt", "x");  // the moved-in folders are watched
    ASSERT_TRUE(waitFor("tree/f3/inner/later.txt", FileEventFlags::created));
    std::size_t visits = 0;
    EXPECT_EQ(walkedOnEventThreadSince(visits), std::vector<std::string>{});
    EXPECT_EQ(visits - visitsBefore, 41u);  // tree, its twenty folders and their inner folders
}

TEST_F(FileEventStreamTest, ARootReachedThroughALinkIsWatchedAndReportedUnderTheLink) {
    tamzil::testing::TemporaryDirectory elsewhere;
    const std::string target = fs::canonical(elsewhere.path()).string();
    const std::string outer = root;
    fs::create_directories(target + "/sub");
    fs::create_symlink(target, outer + "/link");
    fs::create_directories(outer + "/outside");
    fs::create_symlink(outer + "/outside", target + "/sub/inner-link");  // below the root: not followed
    root = outer + "/link";
    start();
    std::ofstream(target + "/sub/a.txt") << "x";
    ASSERT_TRUE(waitFor("sub/a.txt", FileEventFlags::created));
    fs::create_directories(target + "/made");
    ASSERT_TRUE(waitFor("made", FileEventFlags::created | FileEventFlags::isDirectory));
    std::ofstream(target + "/made/b.txt") << "y";
    ASSERT_TRUE(waitFor("made/b.txt", FileEventFlags::created));
    std::ofstream(outer + "/outside/c.txt") << "z";
    std::ofstream(target + "/marker.txt") << "m";
    ASSERT_TRUE(waitFor("marker.txt", FileEventFlags::created));
    EXPECT_EQ(flagsOf("sub/inner-link/c.txt"), 0u);
}

// One stream over a root of its own, sharing a watch limit, with what it reported and logged.
// Its walks run on `walks`, as the host's run on its pool, never on the loop's thread; each
// folder a walk meets passes `meet` there. Its start's walk is awaited unless `awaitWalk` is false.
class LimitedStream {
public:
    LimitedStream(tamzil::testing::IoThread& io, const std::string& root, std::shared_ptr<InotifyWatchLimit> limit,
                  boost::asio::thread_pool& walks, std::function<void(const std::string&)> meet = {},
                  bool awaitWalk = true) {
        FileEventStream::Options options;
        options.root = root;
        options.watchLimit = std::move(limit);
        options.walkExecutor = walks.get_executor();
        if (meet)
            options.skipFolder = [meet = std::move(meet)](const std::string& relative) {
                meet(relative);
                return false;
            };
        options.onEvents = [record = record_](std::vector<FileEvent> events) {
            std::lock_guard guard(record->mutex);
            for (const auto& event : events) record->reported.insert(event.path);
            record->changed.notify_all();
        };
        options.log = [record = record_](const std::string& line) {
            std::lock_guard guard(record->mutex);
            record->lines.push_back(line);
        };
        stream_ = FileEventStream::start(io.executor(), std::move(options));
        if (awaitWalk) walkEnded_ = walked(*stream_);
    }
    ~LimitedStream() { stop(); }
    bool walkEnded() const { return walkEnded_; }
    bool awaitWalk() { return walkEnded_ = walked(*stream_); }
    void stop() {
        if (stream_) stream_->stop();
        stream_.reset();
    }
    // Drops the stream without stopping it, as an owner that quits may.
    void letGo() { stream_.reset(); }
    std::size_t watchCount() const { return stream_->watchCount(); }
    bool waitFor(const std::string& path) {
        std::unique_lock guard(record_->mutex);
        return record_->changed.wait_for(guard, 30s, [&] { return record_->reported.contains(path); });
    }
    std::size_t reportedNamed(const std::string& suffix) {
        std::lock_guard guard(record_->mutex);
        return std::count_if(record_->reported.begin(), record_->reported.end(),
                             [&](const std::string& path) { return path.ends_with(suffix); });
    }
    bool waitForReported(const std::string& suffix, std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (reportedNamed(suffix) < count && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return reportedNamed(suffix) >= count;
    }
    std::string log() {
        std::lock_guard guard(record_->mutex);
        std::string all;
        for (const auto& line : record_->lines) all += line + "\n";
        return all;
    }

private:
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> reported;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    std::shared_ptr<FileEventStream> stream_;
    bool walkEnded_ = false;
};

// Holds the walks of a one-thread pool, so a test puts a new root's start between steps of
// other roots' walks: `park` stops the pool's thread where it is and arms a hold at one folder;
// `runUntilHeldOrIdle` lets the pool run what was queued so far, until a walk meets the folder
// (it stops there, its earlier folders watched) or the queue is done; `release` lets all go on.
class WalkHold {
public:
    WalkHold(boost::asio::thread_pool& walks, std::string folder)
        : walks_(walks), state_(std::make_shared<State>()) {
        state_->folder = std::move(folder);
    }
    ~WalkHold() { release(); }

    // For LimitedStream: each folder a walk meets.
    std::function<void(const std::string&)> meeting() const {
        return [state = state_](const std::string& relative) {
            std::unique_lock guard(state->mutex);
            if (!state->folderHeld || relative != state->folder) return;
            state->reached = true;
            state->changed.notify_all();
            state->changed.wait(guard, [&] { return !state->folderHeld; });
        };
    }
    void park() {
        std::unique_lock guard(state_->mutex);
        state_->gateClosed = state_->folderHeld = true;
        boost::asio::post(walks_, [state = state_] {
            std::unique_lock guard(state->mutex);
            state->parked = true;
            state->changed.notify_all();
            state->changed.wait(guard, [&] { return !state->gateClosed; });
        });
        state_->changed.wait(guard, [&] { return state_->parked; });
    }
    // True when a walk stopped at the folder.
    bool runUntilHeldOrIdle() {
        std::unique_lock guard(state_->mutex);
        boost::asio::post(walks_, [state = state_] {
            std::lock_guard guard(state->mutex);
            state->idle = true;
            state->changed.notify_all();
        });
        state_->gateClosed = false;
        state_->changed.notify_all();
        state_->changed.wait_for(guard, 30s, [&] { return state_->idle || state_->reached; });
        return state_->reached;
    }
    void release() {
        std::lock_guard guard(state_->mutex);
        state_->gateClosed = state_->folderHeld = false;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string folder;
        bool gateClosed = false, folderHeld = false, parked = false, idle = false, reached = false;
    };
    boost::asio::thread_pool& walks_;
    std::shared_ptr<State> state_;
};

// At a case's end, after its streams: the walk pool lets its last walks end and is joined while
// the loop is still there, as the last of them may hold a stream whose descriptor is the loop's.
struct WalksEnded {
    boost::asio::thread_pool& walks;
    WalkHold* hold = nullptr;
    ~WalksEnded() {
        if (hold) hold->release();
        walks.join();
    }
};

// Watches that the user's other programs hold: taken from the limit's count (a stand-in) or
// made for real on a descriptor of their own (the kernel's limit).
class OtherPrograms {
public:
    OtherPrograms(std::shared_ptr<InotifyWatchLimit> standIn, std::string folders)
        : standIn_(std::move(standIn)), folders_(std::move(folders)) {}
    ~OtherPrograms() {
        if (standIn_) standIn_->giveBack(taken_);
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    // False when the limit refused one.
    bool hold(std::size_t watches) {
        for (std::size_t i = 0; i < watches; ++i, ++taken_) {
            if (standIn_) {
                if (!standIn_->take()) return false;
                continue;
            }
            if (descriptor_ < 0) descriptor_ = ::inotify_init1(IN_CLOEXEC);
            const std::string folder = folders_ + "/o" + std::to_string(taken_);
            fs::create_directories(folder);
            if (::inotify_add_watch(descriptor_, folder.c_str(), IN_CREATE) < 0) return false;
        }
        return true;
    }

private:
    std::shared_ptr<InotifyWatchLimit> standIn_;
    std::string folders_;
    int descriptor_ = -1;
    std::size_t taken_ = 0;

public:
    std::size_t taken() const { return taken_; }
};

// How a big tree meets a limit of 50 watches, while the user's other programs hold some of
// them, and how the roots that come after it share the host's part with it.
struct LimitCase {
    const char* name;
    std::size_t heldElsewhere;
    std::size_t bigTreeKeeps;
    std::string logged;  // what the big tree's line says in its parentheses
    std::size_t bigAfterSmall;
    std::size_t smallKeeps;  // of its 3 folders
    std::size_t bigAfterThird;
    bool fourthRefused;      // once the other programs hold all that is free
    std::size_t bigAfterFourth;
};

std::vector<LimitCase> limitCases(const std::string& limitName, bool standIn) {
    // The host's part is 45 (the limit less its reserve): the small root comes, 45 are shared
    // by two (22 each), then by three of which the small one needs 3 and the third 1 (21), then
    // by four (20).
    std::vector<LimitCase> cases = {{"the root's share", 0, 45,
                                     "(" + limitName + ": one root holds at most 45, 5 are left for other roots)", 22,
                                     3, 21, false, 20}};
    // The root met the limit at 10 (or 6) watches and gave back a reserve's worth (or half of
    // its own): the host's part is lowered to 5 (or 3), which the later roots share.
    for (const auto& [name, elsewhere, atRefusal, given, afterSmall] :
         {std::tuple{"the limit met first", 40, 10, 5, 2}, std::tuple{"half of a small share", 44, 6, 3, 1}}) {
        // The stand-in counts the other programs' watches as the host's; the kernel's count is not to be read.
        const int host = standIn ? elsewhere + atRefusal : atRefusal;
        cases.push_back({name, std::size_t(elsewhere), std::size_t(atRefusal - given),
                         "(" + limitName + " met with " + std::to_string(host) + " watches of this host, " +
                             std::to_string(atRefusal) + " of them under this root; " + std::to_string(given) +
                             " given back for other roots)",
                         std::size_t(afterSmall), std::size_t(afterSmall), 1, true, 1});
    }
    return cases;
}

// A big tree degraded, each later root watched with a part taken back from the largest, a
// root refused once nothing is left to take back, and watched once the big tree's watch ends,
// even with the cut small root taking its folders back meanwhile: the refused root's leave and
// the big tree's stop share again while the walks are held, and the later root starts while the
// small root's regrowth, if there is one, has just taken its first folder back.
// The first failure, or "".
std::string meetTheLimit(const LimitCase& limitCase, std::shared_ptr<InotifyWatchLimit> limit, bool standIn,
                         const std::string& limitName) {
    tamzil::testing::TemporaryDirectory directory;
    const std::string top = fs::canonical(directory.path()).string();
    for (int i = 0; i < 60; ++i) fs::create_directories(top + "/big/d" + std::to_string(i));
    // The small root's folders are a chain, so a walk meets s1/s2 once s1 is watched.
    for (const auto* folder : {"small/s1/s2", "third", "fourth"}) fs::create_directories(top + "/" + folder);
    const std::string at = std::string(limitCase.name) + ": ";
    // One thread, so what is queued on it runs in order.
    boost::asio::thread_pool walks(1);
    tamzil::testing::IoThread io;
    WalkHold hold(walks, "s1/s2");
    const WalksEnded ended{walks, &hold};
    OtherPrograms others(standIn ? limit : nullptr, top + "/others");
    if (!others.hold(limitCase.heldElsewhere)) return at + "the other programs' watches were refused";
    const auto counts = [](const LimitedStream& stream) { return std::to_string(stream.watchCount()); };
    // A root busy making a watch when another takes back from it gives back just after, on the walk pool.
    const auto settlesAt = [](const LimitedStream& stream, std::size_t watches) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (stream.watchCount() != watches && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        return stream.watchCount() == watches;
    };

    LimitedStream big(io, top + "/big", limit, walks);
    if (!big.walkEnded()) return at + "the big tree's walk did not end";
    if (big.watchCount() != limitCase.bigTreeKeeps) return at + "the big tree kept " + counts(big) + " watches";
    const std::string line = "inotify watch limit reached " + limitCase.logged + " under " + top +
                             "/big; folders beyond it are not watched\n";
    if (big.log() != line) return at + "the big tree logged " + big.log();

    LimitedStream small(io, top + "/small", limit, walks, hold.meeting());
    if (!small.walkEnded()) return at + "the small root's walk did not end";
    if (small.watchCount() != limitCase.smallKeeps) return at + "the small root has " + counts(small) + " watches";
    if (!settlesAt(big, limitCase.bigAfterSmall)) return at + "beside the small root the big tree has " + counts(big);
    std::ofstream(top + "/small/new.txt") << "x";
    if (!small.waitFor(top + "/small/new.txt")) return at + "the small root reported nothing";
    if (small.log().empty() != (limitCase.smallKeeps == 3)) return at + "the small root logged " + small.log();

    LimitedStream third(io, top + "/third", limit, walks);
    if (!third.walkEnded() || third.watchCount() != 1) return at + "the third root has " + counts(third) + " watches";
    if (!settlesAt(big, limitCase.bigAfterThird)) return at + "beside three roots the big tree has " + counts(big);

    const std::size_t free = 50 - limit->held() - (standIn ? 0 : others.taken());
    if (!others.hold(free)) return at + "the rest was refused";
    // The refused root has no walk to wait for.
    if (limitCase.fourthRefused) hold.park();
    try {
        LimitedStream fourth(io, top + "/fourth", limit, walks);
        if (limitCase.fourthRefused) return at + "a root was watched with no watch left to take back";
        if (!settlesAt(big, limitCase.bigAfterFourth)) return at + "beside four roots the big tree has " + counts(big);
    } catch (const InotifyWatchLimit::Reached& error) {
        if (!limitCase.fourthRefused) return at + "the fourth root was refused: " + error.description();
        if (error.description().find("inotify watch limit reached (" + limitName + " met with ") != 0)
            return at + "the refusal reads " + error.description();
    }
    big.stop();
    if (limitCase.fourthRefused) hold.runUntilHeldOrIdle();
    try {
        LimitedStream later(io, top + "/fourth", limit, walks, {}, false);
        hold.release();
        if (!later.awaitWalk()) return at + "the later root's walk did not end";
        return later.watchCount() == 1 ? "" : at + "the later root has " + counts(later);
    } catch (const InotifyWatchLimit::Reached& error) {
        return at + "the big tree's watches did not come to the later root: " + error.description();
    }
}

TEST(FileEventStreamLimit, ABigTreeLeavesAReserveForOtherRoots) {
    for (const auto& limitCase : limitCases("max_user_watches 50", true))
        EXPECT_EQ(meetTheLimit(limitCase, InotifyWatchLimit::standIn(50), true, "max_user_watches 50"), "");
}

bool limitFileWrite(const char* path, const std::string& text) {
    FILE* file = std::fopen(path, "w");
    if (!file) return false;
    const bool written = std::fputs(text.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written;
}

// In a user namespace of its own whose limit is 50: the kernel's own refusals, and the limit named as the one met.
[[noreturn]] void meetTheLimitOfANamespace() {
    const auto uid = std::to_string(::geteuid());
    const auto gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER) != 0 || !limitFileWrite("/proc/self/setgroups", "deny") ||
        !limitFileWrite("/proc/self/uid_map", "0 " + uid + " 1") ||
        !limitFileWrite("/proc/self/gid_map", "0 " + gid + " 1") ||
        !limitFileWrite("/proc/sys/user/max_inotify_watches", "50")) {
        std::fprintf(stderr, "no user namespace with a limit of its own\n");
        std::_Exit(10);
    }
    const std::string name = "max_inotify_watches 50 of this user namespace";
    const auto limit = InotifyWatchLimit::ofThisUser();
    if (limit->read().name != name) {
        std::fprintf(stderr, "the limit read is %s\n", limit->read().name.c_str());
        std::_Exit(11);
    }
    for (const auto& limitCase : limitCases(name, false)) {
        const std::string failure = meetTheLimit(limitCase, limit, false, name);
        if (!failure.empty()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            std::_Exit(12);
        }
    }
    std::fprintf(stderr, "met\n");
    std::_Exit(0);
}

TEST(FileEventStreamLimit, ANamespaceLimitIsTheOneMetAndNamed) {
    if (std::system("unshare --user --map-root-user sh -c 'echo 50 > /proc/sys/user/max_inotify_watches' "
                    "2>/dev/null") != 0)
        GTEST_SKIP() << "this machine does not allow a user namespace with a watch limit of its own";
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(meetTheLimitOfANamespace(), ::testing::ExitedWithCode(0), "met\n");
}


// A root A beside a second root B of the same size, B's stop, then a third root C: A's limit
// line names its part of the moment, B's stop gives its part back to A, which takes back its
// folders, and under a part the kernel taught that part holds while the host's roots remain.
struct SharingCase {
    const char* name;
    std::size_t heldElsewhere;  // by the user's other programs, of a limit of 50
    std::size_t alone;          // A's watches
    std::size_t beside;         // A's beside B, as its latest line says
    std::string share;          // what the lines say the roots share
};

std::string shareAgain(const SharingCase& sharing) {
    tamzil::testing::TemporaryDirectory directory;
    const std::string top = fs::canonical(directory.path()).string();
    for (const auto* tree : {"a", "b", "c"})
        for (int i = 0; i < 60; ++i) fs::create_directories(top + "/" + tree + "/d" + std::to_string(i));
    const std::string at = std::string(sharing.name) + ": ";
    const auto limit = InotifyWatchLimit::standIn(50);
    boost::asio::thread_pool walks(2);
    tamzil::testing::IoThread io;
    const WalksEnded ended{walks};
    OtherPrograms others(limit, top + "/others");
    if (!others.hold(sharing.heldElsewhere)) return at + "the other programs' watches were refused";
    const auto settlesAt = [](const LimitedStream& stream, std::size_t watches) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (stream.watchCount() != watches && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        return stream.watchCount() == watches;
    };
    const auto lastLine = [](LimitedStream& stream) {
        std::string log = stream.log();
        if (!log.empty()) log.pop_back();
        return log.substr(log.rfind('\n') + 1);
    };
    LimitedStream a(io, top + "/a", limit, walks);
    if (!a.walkEnded() || a.watchCount() != sharing.alone) return at + "A alone holds " + std::to_string(a.watchCount());
    const std::size_t part = sharing.beside;
    {
        LimitedStream b(io, top + "/b", limit, walks);
        if (!b.walkEnded()) return at + "B's walk did not end";
        if (!settlesAt(a, part)) return at + "beside B, A holds " + std::to_string(a.watchCount());
        const std::string named = "2 roots share " + sharing.share + ", this one holds at most " + std::to_string(part);
        if (lastLine(a).find(named) == std::string::npos) return at + "A's last line beside B reads " + lastLine(a);
        if (b.log().find(named) == std::string::npos) return at + "B's lines read " + b.log();
    }
    if (!settlesAt(a, sharing.alone)) return at + "after B stopped, A holds " + std::to_string(a.watchCount());
    if (a.log().find("inotify watch limit shared again") == std::string::npos) return at + "A's lines read " + a.log();
    // Grown within what the kernel taught, never to its refusal again.
    const auto refusals = [](const std::string& log) {
        std::size_t count = 0;
        for (auto at = log.find(" met with "); at != std::string::npos; at = log.find(" met with ", at + 1)) ++count;
        return count;
    };
    if (refusals(a.log()) != (sharing.heldElsewhere ? 1u : 0u)) return at + "A met the kernel's refusal again: " + a.log();
    // Every folder A watches again reports.
    for (int i = 0; i < 60; ++i) std::ofstream(top + "/a/d" + std::to_string(i) + "/new.txt") << "x";
    if (!a.waitForReported("/new.txt", sharing.alone - 1))
        return at + "A reported " + std::to_string(a.reportedNamed("/new.txt")) + " new files";
    LimitedStream c(io, top + "/c", limit, walks);
    if (!c.walkEnded()) return at + "C's walk did not end";
    const std::string named = "2 roots share " + sharing.share + ", this one holds at most " + std::to_string(part);
    if (c.log().find(named) == std::string::npos || c.log().find(" met with ") != std::string::npos)
        return at + "C's lines read " + c.log();
    return "";
}

TEST(FileEventStreamLimit, ARootsStopSharesAgainAndTheLineNamesThePartOfTheMoment) {
    for (const auto& sharing : {SharingCase{"the host's part", 0, 45, 22, "45"},
                                SharingCase{"a part the kernel taught", 40, 5, 2, "5"}})
        EXPECT_EQ(shareAgain(sharing), "");
}

// A root re-shared while its loop ends (the host quitting as another root goes): the walk that
// takes its folders back waits on a held pool until the loop is gone, then runs and lets go of
// the stream last, stopped first or left watching. What was the loop's (its strands, descriptor
// and merge window) went while the loop stood: the sanitizers say so otherwise.
std::string reSharedAsTheLoopEnds(bool stoppedFirst) {
    tamzil::testing::TemporaryDirectory directory;
    const std::string top = fs::canonical(directory.path()).string();
    for (const auto* tree : {"a", "b"})
        for (int i = 0; i < 60; ++i) fs::create_directories(top + "/" + tree + "/d" + std::to_string(i));
    const std::string at = stoppedFirst ? "stopped first: " : "left watching: ";
    const auto limit = InotifyWatchLimit::standIn(50);
    boost::asio::thread_pool walks(1);
    WalkHold hold(walks, "");
    const WalksEnded ended{walks, &hold};
    auto io = std::make_unique<tamzil::testing::IoThread>();
    LimitedStream a(*io, top + "/a", limit, walks);
    if (!a.walkEnded()) return at + "A's walk did not end";
    {
        LimitedStream b(*io, top + "/b", limit, walks);
        if (!b.walkEnded()) return at + "B's walk did not end";
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (a.watchCount() != 22 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        if (a.watchCount() != 22) return at + "beside B, A holds " + std::to_string(a.watchCount());
        hold.park();
    }  // B went: A's walk to take back its folders waits behind the held pool
    if (stoppedFirst) a.stop();
    a.letGo();
    io.reset();
    hold.release();
    walks.join();
    if (limit->held() != 0) return at + "the host still holds " + std::to_string(limit->held()) + " watches";
    return "";
}

// A stream stopped while its loop is held, so that the loop's queue holds it last, and its walk
// pool ended before the loop lets go of it: what was the pool's (its walk strand) went while the
// pool stood, as the host's pool may end before the loop that quits.
std::string letGoInTheLoopAfterItsPoolEnded() {
    tamzil::testing::TemporaryDirectory directory;
    const std::string top = fs::canonical(directory.path()).string();
    for (int i = 0; i < 5; ++i) fs::create_directories(top + "/a/d" + std::to_string(i));
    const auto limit = InotifyWatchLimit::standIn(50);
    auto io = std::make_unique<tamzil::testing::IoThread>();
    auto walks = std::make_unique<boost::asio::thread_pool>(1);
    LimitedStream a(*io, top + "/a", limit, *walks);
    if (!a.walkEnded()) return "A's walk did not end";
    std::promise<void> loopHeld;
    std::promise<void> loopLetGo;
    boost::asio::post(io->context(), [&loopHeld, letGo = loopLetGo.get_future()] {
        loopHeld.set_value();
        letGo.wait();
    });
    loopHeld.get_future().wait();
    a.stop();
    a.letGo();  // the stop's close, queued on the held loop, holds it last
    walks->join();
    walks.reset();
    loopLetGo.set_value();
    io.reset();
    if (limit->held() != 0) return "the host still holds " + std::to_string(limit->held()) + " watches";
    return "";
}

TEST(FileEventStreamLimit, AStreamLetGoLastAfterItsLoopOrItsPoolEndedLetsGoOfTheirPartsWhileTheyStand) {
    for (const bool stoppedFirst : {true, false}) EXPECT_EQ(reSharedAsTheLoopEnds(stoppedFirst), "");
    EXPECT_EQ(letGoInTheLoopAfterItsPoolEnded(), "");
}

// The root's folder went, and its watch with it; the stream says so, and once the folder is
// there again it is watched again and reports.
TEST_F(FileEventStreamTest, ARootWhoseWatchEndedIsWatchedAgainOnceItsPathAnswers) {
    const std::string top = root;
    root = top + "/ws";
    fs::create_directories(root + "/sub");
    bool lost = false;
    start();
    fs::remove_all(root);
    {
        std::unique_lock guard(mutex);
        lost = changed.wait_for(guard, 30s, [&] {
            return std::any_of(logLines.begin(), logLines.end(), [&](const std::string& line) {
                return line.starts_with("the watch of " + root + " ended");
            });
        });
    }
    ASSERT_TRUE(lost);
    EXPECT_TRUE(stream->rootLost());
    EXPECT_FALSE(stream->rootAnswersAgain());
    fs::create_directories(root + "/sub");
    ASSERT_TRUE(stream->rootAnswersAgain());
    stream->watchAgain();
    ASSERT_TRUE(walked(*stream));
    EXPECT_FALSE(stream->rootLost());
    write("sub/after.txt", "x");
    EXPECT_TRUE(waitFor("sub/after.txt", FileEventFlags::created));
}

// The root's folder goes and the stream is stopped from another thread while its note of that is
// under way on the loop: the stop returns only once the note has ended, so no callback reaches
// what its owner lets go of after the stop (the case's own collectors, here).
TEST_F(FileEventStreamTest, AStopFromAnotherThreadReturnsOnlyOnceACallbackUnderWayHasEnded) {
    const std::string top = root;
    root = top + "/ws";
    fs::create_directories(root + "/sub");
    std::promise<void> noteBegun;
    std::promise<void> noteMayEnd;
    const std::shared_future<void> mayEnd = noteMayEnd.get_future().share();
    std::mutex orderLock;
    std::vector<std::string> order;
    const auto sayDone = [&](const char* what) {
        std::lock_guard guard(orderLock);
        order.emplace_back(what);
    };
    beforeLogLine = [&, lostLine = "the watch of " + root + " ended"](const std::string& line) {
        if (!line.starts_with(lostLine)) return;
        noteBegun.set_value();
        mayEnd.wait_for(30s);
        sayDone("the note ended");
    };
    start();
    fs::remove_all(root);
    ASSERT_EQ(noteBegun.get_future().wait_for(30s), std::future_status::ready) << "the root's loss was not noted";
    std::promise<void> stopped;
    auto stoppedSign = stopped.get_future();
    std::thread stopping([&] {
        stream->stop();
        sayDone("the stop returned");
        stopped.set_value();
    });
    // Given a while to return early, the stop still waits for the note.
    const bool returnedDuringTheNote = stoppedSign.wait_for(2s) == std::future_status::ready;
    noteMayEnd.set_value();
    stopping.join();
    EXPECT_FALSE(returnedDuringTheNote);
    EXPECT_EQ(order, (std::vector<std::string>{"the note ended", "the stop returned"}));
}

// The root is a file system's own root, which goes as a network mount's does when its server
// leaves and is mounted again at the same path: the stream says its watch ended, the empty folder
// the mount covered is not taken for its return, and once mounted again it is watched again.
TEST_F(FileEventStreamTest, ARootWhoseMountWentIsWatchedAgainOnceItIsMountedAgain) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "this machine cannot mount a FUSE file system";
    tamzil::testing::FuseMirror mirror;
    fs::create_directories(mirror.backing() / "sub");
    root = fs::canonical(mirror.root()).string();
    start();
    mirror.unmount();
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, 30s, [&] {
            return std::any_of(logLines.begin(), logLines.end(), [&](const std::string& line) {
                return line.starts_with("the watch of " + root + " ended: its file system was unmounted");
            });
        })) << ::testing::PrintToString(logLines);
    }
    EXPECT_TRUE(stream->rootLost());
    EXPECT_FALSE(stream->rootAnswersAgain());  // the folder the mount covered
    mirror.mountAgain();
    ASSERT_TRUE(stream->rootAnswersAgain());
    stream->watchAgain();
    ASSERT_TRUE(walked(*stream));
    EXPECT_FALSE(stream->rootLost());
    EXPECT_EQ(stream->watchCount(), 2u);  // the root and sub, on the new mount
    write("sub/after.txt", "x");
    EXPECT_TRUE(waitFor("sub/after.txt", FileEventFlags::created));
}

// A folder's watch is being made while its disk does not answer (the kernel's look-up of the
// folder waits inside inotify_add_watch): the root's events are still reported and the stream's
// stop is not held, and the watch that comes once the disk answers is let go too.
TEST_F(FileEventStreamTest, AWatchBeingMadeOnADiskThatDoesNotAnswerHoldsNeitherTheEventsNorTheStop) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "this machine cannot mount a FUSE file system";
    tamzil::testing::FuseMirror mirror;
    fs::create_directories(mirror.backing() / "sub");
    std::ofstream(mirror.backing() / "beside.txt") << "x";
    root = fs::canonical(mirror.root()).string();
    // Opened before: any look-up in the root folder waits behind the kernel's look-up of the hung one.
    const int file = ::open((root + "/beside.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(file, 0);
    mirror.hang("getattr", "/sub");
    start(nullptr, false);
    ASSERT_TRUE(mirror.waitUntilBlocked(1)) << "the walk did not reach the folder";
    EXPECT_EQ(::write(file, "y", 1), 1);
    const bool reportedWhileHung = waitFor("beside.txt", FileEventFlags::modified);
    std::promise<void> stopped;
    auto stoppedSign = stopped.get_future();
    std::thread stopping([&] {
        stream->stop();
        stopped.set_value();
    });
    const bool stoppedWhileHung = stoppedSign.wait_for(30s) == std::future_status::ready;
    mirror.release();
    stopping.join();
    ::close(file);
    EXPECT_TRUE(reportedWhileHung) << "the root's event waited for the watch being made";
    EXPECT_TRUE(stoppedWhileHung) << "the stop waited for the watch being made";
    ASSERT_TRUE(walked(*stream));
    EXPECT_EQ(stream->watchCount(), 0u);
}

}  // namespace
}  // namespace tamzil::platform
