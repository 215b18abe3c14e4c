// FileEventStream over real inotify: kinds and merging, new folders, skipped folders, HEAD renames, the watch limit.
#include "Platform/FileEvents/FileEventStream.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <mutex>

namespace tamzil::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FileEventStreamTest : public ::testing::Test {
protected:
    FileEventStreamTest() : root(fs::canonical(directory.path()).string()) {}
    ~FileEventStreamTest() override {
        if (stream) stream->stop();
        walkPool.join();
    }

    void start(std::size_t watchBudget = 0) {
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
        options.watchBudget = watchBudget;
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
            std::lock_guard guard(mutex);
            logLines.push_back(line);
        };
        stream = FileEventStream::start(io.executor(), std::move(options));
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
    start(2);  // the root and one folder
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

}  // namespace
}  // namespace tamzil::platform
