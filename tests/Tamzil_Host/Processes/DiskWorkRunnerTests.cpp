// The disk-work runner: a disk that stops answering holds only its own steps, each answered with its path at its bound.
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include "Platform/Files/MountPoints.hpp"
#include "TamzilBus/BusError.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The outcome, or "no answer" when none came by the test's deadline.
std::string outcomeWithin30s(std::future<std::string>& pending) {
    if (pending.wait_for(30s) != std::future_status::ready) return "no answer";
    return outcomeOf(pending);
}

// Mount points of kernel file systems that answer at once, whatever other tests mount meanwhile.
std::vector<std::string> quietMounts() {
    std::vector<std::string> quiet;
    const auto mounts = tamzil::platform::MountPoints::current();
    for (const char* point : {"/proc", "/sys", "/dev"})
        if (mounts.mountOf(std::string(point) + "/tamzil-disk-work-test") == point) quiet.emplace_back(point);
    return quiet;
}

// A step's work: the file's content, read through whatever links its path holds.
std::function<std::string()> readingFile(const std::filesystem::path& path) {
    return [path] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

using tamzil::testing::eventually;

// What an object a step's work captured saw as it was destroyed, asked of the caller's loop (so
// behind any answer already on its way there) and, from there, of the runner: whether the caller
// had been answered, and the written-off steps of its disk then. None when the runner's lock
// stayed taken all the while.
struct ReleaseSighting {
    bool answered = false;
    std::size_t writtenOff = 0;
};
struct ReleaseRecord {
    std::atomic<bool> answered{false};
    std::atomic<bool> goneWhenAnswered{false};
    std::atomic<bool> gone{false};
    std::optional<ReleaseSighting> sighting;
};

class WitnessedCapture {
public:
    WitnessedCapture(asio::any_io_executor loop, const DiskWorkRunner& runner, std::string mount,
                     std::shared_ptr<ReleaseRecord> record)
        : loop_(std::move(loop)), runner_(runner), mount_(std::move(mount)), record_(std::move(record)) {}
    WitnessedCapture(const WitnessedCapture&) = delete;
    WitnessedCapture& operator=(const WitnessedCapture&) = delete;
    ~WitnessedCapture() {
        auto asked = std::make_shared<std::promise<ReleaseSighting>>();
        auto seen = asked->get_future();
        asio::post(loop_, [asked, record = record_, runner = &runner_, mount = mount_] {
            asked->set_value({record->answered.load(), runner->writtenOffOn(mount)});
        });
        if (seen.wait_for(30s) == std::future_status::ready) record_->sighting = seen.get();
        record_->gone = true;
    }

private:
    asio::any_io_executor loop_;
    const DiskWorkRunner& runner_;
    std::string mount_;
    std::shared_ptr<ReleaseRecord> record_;
};

// A caller of the runner that notes, as it is answered, whether its work's captures were gone.
template <class Work>
asio::awaitable<std::string> callNotingRelease(DiskWorkRunner& runner, DiskStep step, Work work,
                                               std::shared_ptr<ReleaseRecord> record) {
    std::string outcome;
    try {
        auto pending = runner.run(std::move(step), std::move(work));
        outcome = co_await std::move(pending);
    } catch (const tamzil::bus::BusError& error) {
        outcome = error.detail();
    }
    record->goneWhenAnswered = record->gone.load();
    record->answered = true;
    co_return outcome;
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
    const auto quiet = quietMounts();
    if (quiet.empty()) GTEST_SKIP() << "no kernel file system mounted here";
    const std::string stuckMount = quiet.front();
    const std::string otherDisk = "/tamzil-disk-work-test/elsewhere";
    ASSERT_EQ(tamzil::platform::MountPoints::current().mountOf(otherDisk), "/");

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

// A disk's line is bounded: a step that finds its disk's places taken and its line full is
// refused at once, as the host's busy calls are, while another disk's step still runs.
TEST(DiskWorkRunnerTest, AStepFindingItsDisksLineFullIsRefusedAtOnce) {
    const auto quiet = quietMounts();
    if (quiet.empty()) GTEST_SKIP() << "no kernel file system mounted here";
    tamzil::testing::IoThread io;
    DiskWorkRunner::Limits limits{1, 1, 8};
    limits.linePerDisk = 1;
    DiskWorkRunner runner(limits);
    tamzil::platform::TimerClock::Hold clock;
    std::promise<void> gate;
    std::atomic<bool> entered{false};
    const std::function<std::string()> held = [opened = gate.get_future().share(), &entered] {
        entered = true;
        opened.wait();
        return std::string("held");
    };
    const std::function<std::string()> quick = [] { return std::string("here"); };
    const auto spawn = [&](const std::string& name, const std::function<std::string()>& work) {
        return asio::co_spawn(io.context(), runner.run(DiskStep{quiet.front() + "/" + name, name, 10s}, work),
                              asio::use_future);
    };
    auto first = spawn("a", held);
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    auto inLine = spawn("b", quick);
    ASSERT_TRUE(eventually([&] { return runner.inLine() == 1; }));
    auto refused = spawn("c", quick);
    EXPECT_EQ(outcomeWithin30s(refused), DiskWorkRunner::lineFullText);
    EXPECT_EQ(io.run(runner.run(DiskStep{"/tamzil-disk-work-test/elsewhere", "elsewhere", 10s}, quick)), "here");
    gate.set_value();
    EXPECT_EQ(outcomeWithin30s(first), "held");
    EXPECT_EQ(outcomeWithin30s(inLine), "here");
    runner.stop();
}

// A step that carries several pieces renews its bound as each begins: past its first bound it
// is still running (a step of a longer bound, answered at its own, shows the watchdog looked),
// and it is answered with its work's result; one that then waits past a piece's bound is
// written off, and its next renewal tells its work to stop.
TEST(DiskWorkRunnerTest, AStepThatRenewsItsBoundGivesEachPieceABoundOfItsOwn) {
    const auto quiet = quietMounts();
    if (quiet.empty()) GTEST_SKIP() << "no kernel file system mounted here";
    tamzil::testing::IoThread io;
    DiskWorkRunner runner({1, 2, 8});
    tamzil::platform::TimerClock::Hold clock;
    std::array<std::promise<void>, 3> gates;
    std::array<std::shared_future<void>, 3> opened;
    for (std::size_t index = 0; index < gates.size(); ++index) opened[index] = gates[index].get_future().share();
    std::atomic<int> reached{0};
    std::atomic<bool> toldToStop{false};
    const auto pieces = [&](int count) {
        return [&, count] {
            for (int index = 0; index < count; ++index) {
                if (!DiskWorkRunner::renewBound()) {
                    toldToStop = true;
                    return std::string("stopped");
                }
                reached = index + 1;
                opened[static_cast<std::size_t>(index)].wait();
            }
            return std::string("done");
        };
    };
    const std::function<std::string()> carried = pieces(3);
    auto carrying = asio::co_spawn(io.context(), runner.run(DiskStep{quiet.front() + "/a", "a", 10s}, carried),
                                   asio::use_future);
    std::promise<void> probeGate;
    const std::function<std::string()> probeWork = [gate = probeGate.get_future().share()] {
        gate.wait();
        return std::string("late");
    };
    auto probe = asio::co_spawn(io.context(),
                                runner.run(DiskStep{"/tamzil-disk-work-test/probe", "probe", 12s}, probeWork),
                                asio::use_future);
    ASSERT_TRUE(eventually([&] { return reached == 1; }));
    ASSERT_TRUE(clock.awaitWaits(DiskWorkRunner::boundWaitName, 2));
    clock.advance(6s);
    gates[0].set_value();
    ASSERT_TRUE(eventually([&] { return reached == 2; }));
    clock.advance(6s);
    EXPECT_EQ(outcomeWithin30s(probe), DiskWorkRunner::unansweredText("probe", 12s));
    EXPECT_NE(carrying.wait_for(0s), std::future_status::ready) << "written off though its piece began 6 s ago";

    clock.advance(10s);
    EXPECT_EQ(outcomeWithin30s(carrying), DiskWorkRunner::unansweredText("a", 10s));
    gates[1].set_value();
    EXPECT_TRUE(eventually([&] { return toldToStop.load(); }));
    EXPECT_EQ(reached, 2);
    probeGate.set_value();
    gates[2].set_value();
    runner.stop();
}

// Two files of a mount whose reads hang, as a cloud placeholder or a bad sector does: four
// reads of each hold one place a file, the others waiting in line behind their file's first,
// so a healthy file of the same mount is read at once. At the bound all eight are answered
// with their paths; a later read of a hung file is refused at once, and the mount's healthy
// files are still read.
TEST(DiskWorkRunnerTest, TwoHungFilesOfAMountHoldOnePlaceEachAndLeaveItsHealthyFilesAnswered) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    for (const char* name : {"hung/a.txt", "hung/b.txt"}) writeFile(disk.backing() / name, "never read");
    writeFile(disk.backing() / "fine.txt", "fine");
    disk.hang("read", "/hung");
    tamzil::testing::IoThread io;
    DiskWorkRunner runner({1, 4, 64});
    const std::shared_ptr<void> letGo(nullptr, [&](void*) {
        disk.release();
        runner.stop();
    });
    tamzil::platform::TimerClock::Hold clock;
    const auto spawn = [&](const std::string& name) {
        const auto path = disk.root() / name;
        return asio::co_spawn(io.context(), runner.run(DiskStep{path.string(), name, 10s}, readingFile(path)),
                              asio::use_future);
    };
    std::vector<std::future<std::string>> hung;
    for (int i = 0; i < 4; ++i)
        for (const char* name : {"hung/a.txt", "hung/b.txt"}) hung.push_back(spawn(name));
    ASSERT_TRUE(disk.waitUntilBlocked(2));
    ASSERT_TRUE(clock.awaitWaits(DiskWorkRunner::boundWaitName, hung.size()));

    auto fine = spawn("fine.txt");
    EXPECT_EQ(outcomeWithin30s(fine), "fine");
    EXPECT_EQ(disk.blocked(), 2);

    clock.advance(10s);
    for (std::size_t i = 0; i < hung.size(); ++i)
        EXPECT_EQ(outcomeWithin30s(hung[i]), DiskWorkRunner::unansweredText(i % 2 == 0 ? "hung/a.txt" : "hung/b.txt", 10s));
    auto again = spawn("hung/a.txt");
    EXPECT_EQ(outcomeWithin30s(again), DiskWorkRunner::stuckDiskText("hung/a.txt"));
    auto fineAgain = spawn("fine.txt");
    EXPECT_EQ(outcomeWithin30s(fineAgain), "fine");
    EXPECT_EQ(runner.writtenOffOn(disk.root().string()), 2u);

    disk.release();
    ASSERT_TRUE(eventually([&] { return runner.writtenOffOn(disk.root().string()) == 0; }));
    auto freed = spawn("hung/a.txt");
    EXPECT_EQ(outcomeWithin30s(freed), "never read");
}

// One hung file of a mount read by its own path, through links to it from a workspace and by
// a hard link beside it, as many as the mount has places: the file is told by its (device,
// inode), so the first read holds its one place and the others wait in line behind it. At the
// bound only that one is written off and the mount's healthy file is still read.
TEST(DiskWorkRunnerTest, LinksToOneHungFileHoldOnePlaceOfItsMount) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    writeFile(disk.backing() / "hung" / "f.txt", "never read");
    std::filesystem::create_hard_link(disk.backing() / "hung" / "f.txt", disk.backing() / "hung" / "hard.txt");
    writeFile(disk.backing() / "fine.txt", "fine");
    tamzil::testing::TemporaryDirectory workspace;
    std::filesystem::create_symlink(disk.root() / "hung" / "f.txt", workspace.path() / "one");
    std::filesystem::create_directory_symlink(disk.root() / "hung", workspace.path() / "folder");
    disk.hang("read", "/hung");
    const std::vector<std::filesystem::path> names{disk.root() / "hung" / "f.txt", workspace.path() / "one",
                                                   workspace.path() / "folder" / "f.txt", disk.root() / "hung" / "hard.txt"};
    tamzil::testing::IoThread io;
    DiskWorkRunner runner({1, names.size(), 64});
    const std::shared_ptr<void> letGo(nullptr, [&](void*) {
        disk.release();
        runner.stop();
    });
    tamzil::platform::TimerClock::Hold clock;
    const auto spawn = [&](const std::filesystem::path& path) {
        return asio::co_spawn(io.context(), runner.run(DiskStep{path.string(), path.filename().string(), 10s}, readingFile(path)),
                              asio::use_future);
    };
    std::vector<std::future<std::string>> hung;
    for (const auto& path : names) hung.push_back(spawn(path));
    ASSERT_TRUE(disk.waitUntilBlocked(1));
    ASSERT_TRUE(eventually([&] { return runner.inLine() == names.size() - 1; }));
    EXPECT_EQ(disk.blocked(), 1);

    clock.advance(10s);
    for (std::size_t index = 0; index < names.size(); ++index)
        EXPECT_EQ(outcomeWithin30s(hung[index]), DiskWorkRunner::unansweredText(names[index].filename().string(), 10s));
    EXPECT_EQ(runner.writtenOffOn(disk.root().string()), 1u);
    auto fine = spawn(disk.root() / "fine.txt");
    EXPECT_EQ(outcomeWithin30s(fine), "fine");
}

// Reads that hang on a FUSE mount, reached through a link in a workspace of another disk, or
// on that mount made after the runner read its mount table: at their bound they are written
// off against the hung mount, so the workspace's own disk, with places for two steps, is still
// read, and the hung mount itself is refused.
TEST(DiskWorkRunnerTest, AStepIsChargedToTheMountItsFileIsReallyIn) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    struct Case {
        const char* name;
        bool throughLink;
        // A step runs first, so the runner's kept thread has read the mount table before the mount is made.
        bool threadFirst;
    };
    for (const Case& row : {Case{"through a link in the workspace", true, false}, Case{"on a mount made later", false, false},
                            Case{"on a mount made after a thread read the table", false, true}}) {
        SCOPED_TRACE(row.name);
        tamzil::testing::TemporaryDirectory workspace;
        writeFile(workspace.path() / "a.txt", "healthy");
        DiskWorkRunner runner({1, 2, 8});
        if (row.threadFirst) {
            tamzil::testing::IoThread early;
            auto done = asio::co_spawn(early.context(),
                                       runner.run(DiskStep{(workspace.path() / "a.txt").string(), "a.txt", 10s},
                                                  readingFile(workspace.path() / "a.txt")),
                                       asio::use_future);
            ASSERT_EQ(outcomeWithin30s(done), "healthy");
        }
        tamzil::testing::FuseMirror disk;
        for (const char* name : {"f0.txt", "f1.txt"}) writeFile(disk.backing() / "hung" / name, "never read");
        disk.hang("read", "/hung");
        std::filesystem::create_directory_symlink(disk.root() / "hung", workspace.path() / "link");
        tamzil::testing::IoThread io;
        const std::shared_ptr<void> letGo(nullptr, [&](void*) {
            disk.release();
            runner.stop();
        });
        tamzil::platform::TimerClock::Hold clock;
        const auto spawn = [&](const std::filesystem::path& path, const std::string& shown) {
            return asio::co_spawn(io.context(), runner.run(DiskStep{path.string(), shown, 10s}, readingFile(path)),
                                  asio::use_future);
        };
        const auto hungFolder = row.throughLink ? workspace.path() / "link" : disk.root() / "hung";
        auto first = spawn(hungFolder / "f0.txt", "f0.txt");
        auto second = spawn(hungFolder / "f1.txt", "f1.txt");
        ASSERT_TRUE(disk.waitUntilBlocked(2));
        ASSERT_TRUE(clock.awaitWaits(DiskWorkRunner::boundWaitName, 2));
        clock.advance(10s);
        EXPECT_EQ(outcomeWithin30s(first), DiskWorkRunner::unansweredText("f0.txt", 10s));
        EXPECT_EQ(outcomeWithin30s(second), DiskWorkRunner::unansweredText("f1.txt", 10s));

        auto healthy = spawn(workspace.path() / "a.txt", "a.txt");
        EXPECT_EQ(outcomeWithin30s(healthy), "healthy");
        auto refused = spawn(disk.root() / "fine.txt", "fine.txt");
        EXPECT_EQ(outcomeWithin30s(refused), DiskWorkRunner::stuckDiskText("fine.txt"));
        if (!row.throughLink) continue;

        // Refused only as its thread finds the link, its work never run: the work's captures are
        // gone before its caller hears of it.
        const auto record = std::make_shared<ReleaseRecord>();
        auto witnessed = [capture = std::make_unique<WitnessedCapture>(io.executor(), runner, disk.root().string(),
                                                                        record)] { return std::string("read"); };
        auto linked = asio::co_spawn(io.context(),
                                     callNotingRelease(runner, DiskStep{(hungFolder / "f2.txt").string(), "f2.txt", 10s},
                                                       std::move(witnessed), record),
                                     asio::use_future);
        EXPECT_EQ(outcomeWithin30s(linked), DiskWorkRunner::stuckDiskText("f2.txt"));
        EXPECT_TRUE(record->goneWhenAnswered);
        ASSERT_TRUE(eventually([&] { return record->gone.load(); }));
        ASSERT_TRUE(record->sighting.has_value()) << "destroyed under the runner's lock";
        EXPECT_FALSE(record->sighting->answered);
    }
}

// A burst of steps on one disk, each on a file of its own, submitted before any thread has taken
// one: the disk's two places get a thread each and the rest wait in line, no thread started for
// them (the runner keeps idle threads, so one started for nothing would still be counted).
TEST(DiskWorkRunnerTest, ABurstOnOneDiskStartsOnlyAThreadForEachOfItsPlaces) {
    tamzil::testing::TemporaryDirectory folder;
    tamzil::testing::IoThread io;
    DiskWorkRunner runner({16, 2, 64});
    tamzil::platform::TimerClock::Hold clock;
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    bool released = false;
    const auto release = [&] {
        if (!std::exchange(released, true)) gate.set_value();
    };
    const std::shared_ptr<void> letGo(nullptr, [&](void*) {
        release();
        runner.stop();
    });
    const std::function<std::string()> held = [opened] {
        opened.wait();
        return std::string("done");
    };
    constexpr int burst = 16;
    std::vector<std::future<std::string>> steps;
    for (int i = 0; i < burst; ++i) {
        const std::string path = (folder.path() / ("f" + std::to_string(i) + ".txt")).string();
        steps.push_back(asio::co_spawn(io.context(), runner.run(DiskStep{path, path, 10s}, held), asio::use_future));
    }
    ASSERT_TRUE(clock.awaitWaits(DiskWorkRunner::boundWaitName, burst));
    EXPECT_EQ(runner.threads(), 2u);
    release();
    for (auto& step : steps) EXPECT_EQ(outcomeWithin30s(step), "done");
}

// A runner of four threads, two places a disk: once one disk's two steps and another's one are
// written off, that other disk's next step finds every thread it may share taken and is told
// the host is busy, at once, while a disk with nothing written off still gets the last thread.
TEST(DiskWorkRunnerTest, ADiskWithNothingWrittenOffAlwaysFindsAThreadAndNoThreadAtAllIsSaidAsHostBusy) {
    const auto quiet = quietMounts();
    if (quiet.size() < 2) GTEST_SKIP() << "fewer than two kernel file systems mounted here";
    const std::string first = quiet[0] + "/tamzil-disk-work-test";
    const std::string second = quiet[1] + "/tamzil-disk-work-test";
    const std::string clean = "/tamzil-disk-work-test/clean";
    tamzil::testing::IoThread io;
    DiskWorkRunner runner({1, 2, 4});
    tamzil::platform::TimerClock::Hold clock;
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> entered{0};
    const std::shared_ptr<void> letGo(nullptr, [&](void*) {
        gate.set_value();
        runner.stop();
    });
    const std::function<std::string()> held = [opened, &entered] {
        ++entered;
        opened.wait();
        return std::string("late");
    };
    const std::function<std::string()> quick = [] { return std::string("here"); };
    const auto spawn = [&](const std::string& path, const std::function<std::string()>& work) {
        return asio::co_spawn(io.context(), runner.run(DiskStep{path, path, 10s}, work), asio::use_future);
    };
    std::vector<std::future<std::string>> writtenOff;
    std::size_t waits = 0;
    // Each written off before the next begins: a disk with written-off steps may share two threads.
    for (const std::string& path : {first + "/a", first + "/b", second + "/a"}) {
        writtenOff.push_back(spawn(path, held));
        ASSERT_TRUE(eventually([&] { return entered == static_cast<int>(writtenOff.size()); }));
        ASSERT_TRUE(clock.awaitWaits(DiskWorkRunner::boundWaitName, ++waits));
        clock.advance(10s);
        EXPECT_EQ(outcomeWithin30s(writtenOff.back()), DiskWorkRunner::unansweredText(path, 10s));
    }

    auto busy = spawn(second + "/b", held);
    EXPECT_EQ(outcomeWithin30s(busy), DiskWorkRunner::hostBusyText(second + "/b"));
    auto served = spawn(clean, quick);
    EXPECT_EQ(outcomeWithin30s(served), "here");
    EXPECT_EQ(entered, 3);
}

// However a step ends, what its work captured is destroyed on a thread outside the runner's lock
// before the step's caller is answered, or, for a step written off, before it stops counting
// against its disk: whoever waits for either, and then ends the caller's loop and its services,
// finds nothing of the caller's still held. A second step on the disk's one place keeps the
// witnessed one in line where its case needs it.
TEST(DiskWorkRunnerTest, AStepLetsGoOfItsWorkBeforeItsCallerIsAnsweredOrItStopsCounting) {
    const auto quiet = quietMounts();
    if (quiet.empty()) GTEST_SKIP() << "no kernel file system mounted here";
    const std::string mount = quiet.front();
    enum class End { result, writtenOff, boundInLine, stop };
    struct Case {
        const char* name;
        End end;
        std::string outcome;
        // What the captured object saw as it went.
        bool answeredFirst;
        std::size_t writtenOffThen;
    };
    const Case cases[] = {
        {"answered with its result", End::result, "done", false, 0},
        {"written off, its work returning later", End::writtenOff, DiskWorkRunner::unansweredText("witnessed", 5s),
         true, 1},
        {"waiting in line past its bound", End::boundInLine, DiskWorkRunner::unansweredText("witnessed", 5s), false, 0},
        {"waiting in line as the runner stops", End::stop, "cancelled", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskWorkRunner runner({1, 1, 8, 0ms});
        // Ended before the runner: a sighting still asked of the loop finds the runner there.
        tamzil::testing::IoThread io;
        tamzil::platform::TimerClock::Hold clock;
        std::promise<void> gate;
        const std::shared_future<void> opened = gate.get_future().share();
        bool gateOpen = false;
        const auto open = [&] {
            if (!std::exchange(gateOpen, true)) gate.set_value();
        };
        const std::shared_ptr<void> letGo(nullptr, [&](void*) { open(); });
        std::atomic<int> entered{0};
        const auto record = std::make_shared<ReleaseRecord>();
        auto witnessed = [capture = std::make_unique<WitnessedCapture>(io.executor(), runner, mount, record), opened,
                          &entered] {
            ++entered;
            opened.wait();
            return std::string("done");
        };
        std::future<std::string> holder;
        if (c.end == End::boundInLine || c.end == End::stop) {
            const std::function<std::string()> held = [opened, &entered] {
                ++entered;
                opened.wait();
                return std::string("late");
            };
            holder = asio::co_spawn(io.context(), runner.run(DiskStep{mount + "/held", "held", 10s}, held),
                                    asio::use_future);
            ASSERT_TRUE(eventually([&] { return entered == 1; }));
        }
        if (c.end == End::result) open();
        auto call = asio::co_spawn(
            io.context(),
            callNotingRelease(runner, DiskStep{mount + "/witnessed", "witnessed", 5s}, std::move(witnessed), record),
            asio::use_future);
        switch (c.end) {
            case End::result: break;
            case End::writtenOff:
                ASSERT_TRUE(eventually([&] { return entered == 1; }));
                ASSERT_TRUE(clock.awaitWaits(DiskWorkRunner::boundWaitName, 1));
                clock.advance(5s);
                ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
                EXPECT_FALSE(record->goneWhenAnswered) << "answered at its bound while its work still ran";
                EXPECT_EQ(runner.writtenOffOn(mount), 1u);
                open();
                ASSERT_TRUE(eventually([&] { return runner.writtenOffOn(mount) == 0; }));
                EXPECT_TRUE(record->gone) << "its work's captures outlived its count";
                break;
            case End::boundInLine:
                ASSERT_TRUE(clock.awaitWaits(DiskWorkRunner::boundWaitName, 2));
                clock.advance(5s);
                break;
            case End::stop:
                ASSERT_TRUE(clock.awaitWaits(DiskWorkRunner::boundWaitName, 2));
                runner.stop();
                break;
        }
        EXPECT_EQ(outcomeWithin30s(call), c.outcome);
        if (c.end != End::writtenOff) EXPECT_TRUE(record->goneWhenAnswered) << "its caller was answered first";
        open();
        ASSERT_TRUE(eventually([&] { return record->gone.load(); }));
        EXPECT_TRUE(record->sighting.has_value()) << "destroyed under the runner's lock";
        if (record->sighting) {
            EXPECT_EQ(record->sighting->answered, c.answeredFirst);
            EXPECT_EQ(record->sighting->writtenOff, c.writtenOffThen);
        }
        if (holder.valid()) EXPECT_EQ(outcomeWithin30s(holder), "late");
    }
}

}  // namespace
