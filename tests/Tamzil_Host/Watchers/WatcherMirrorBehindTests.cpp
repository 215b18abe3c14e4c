// The change feed ahead of its mirror: changes sent while files.db does not answer, stored once it does, and what it could not store said.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Watchers/PendingMirrorWrites.hpp"
#include "tests/Tamzil_Host/Watchers/WatcherFixture.hpp"
#include "tests/support/FuseMirror.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::watchers::testing {
namespace {

using Snapshot = files::FileMirror::Snapshot;

bool linesHave(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The mirror's files.db on a state disk whose writes hang, the workspace on a healthy disk:
// every file changed during the hang reaches the phone during it, each with the version it
// replaces, and files.db stores them all once the disk answers. The clock is held, so no
// bound answers the hung write: without the feed ahead of it, not one change would leave.
TEST_F(WatcherTest, ChangesReachThePhoneWhileTheMirrorsWritesHang) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    platform::TimerClock::Hold hold;
    mirrorOnAStateDisk();
    constexpr int files = 8;
    for (int i = 0; i < files; ++i) write("src/f" + std::to_string(i) + ".txt", "old " + std::to_string(i));
    // No git pushes: a child started while the state disk hangs closes files.db's descriptors
    // as it execs, and that close waits for the disk, holding the thread that started it.
    gitService.reset();
    makeRegistry();
    watch("phoneA");
    waitForInitialSync(root);
    ASSERT_TRUE(waitUntil([&] {  // every folder watched, so each change below is seen
        const auto state = registry->streamState(root);
        return state && !state->walking;
    }));
    const auto storedContents = [&] {
        std::string contents;
        for (const auto& row : mirror->query(root, "SELECT content FROM codebase ORDER BY path", {}).rows)
            contents += (contents.empty() ? "" : "|") + row.value("content", "");
        return contents;
    };
    ASSERT_EQ(storedContents(), "old 0|old 1|old 2|old 3|old 4|old 5|old 6|old 7");

    stateDisk->hang("create,write,fsync,open", "/");
    for (int i = 0; i < files; ++i) write("src/f" + std::to_string(i) + ".txt", "new " + std::to_string(i));
    write("src/made.txt", "made in the hang");
    for (int i = 0; i < files; ++i) {
        const std::string path = "src/f" + std::to_string(i) + ".txt";
        const auto items = publishing->waitFor(changeOf("phoneA", path));
        ASSERT_FALSE(items.empty()) << path << " did not reach the phone while files.db hung";
        const auto event = sentChange(items.back());
        EXPECT_EQ(event.content(), "new " + std::to_string(i)) << path;
        EXPECT_TRUE(event.previous_content_included()) << path;
        EXPECT_EQ(event.previous_content(), "old " + std::to_string(i)) << path;
    }
    const auto made = publishing->waitFor(changeOf("phoneA", "src/made.txt"));
    ASSERT_FALSE(made.empty());
    EXPECT_FALSE(sentChange(made.back()).previous_content_included());
    // The disk still hangs: its writes cannot have ended, and the writer is stuck on one.
    EXPECT_TRUE(stateDisk->waitUntilBlocked(1)) << "the mirror's writes never reached the hung disk";

    stateDisk->release();
    ASSERT_TRUE(waitUntil([&] {
        return storedContents() == "new 0|new 1|new 2|new 3|new 4|new 5|new 6|new 7|made in the hang";
    })) << storedContents();
}

// A write files.db does not answer within its bound is said once and tried again while the
// later changes are sent; once the disk answers the writes catch up, and the log says so.
TEST_F(WatcherTest, AMirrorWriteNotAnsweredIsTriedAgainUntilTheWritesCatchUp) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    platform::TimerClock::Hold hold;
    mirrorOnAStateDisk();
    write("a.txt", "old a");
    write("b.txt", "old b");
    WatcherRegistry::Timing timing;
    gitService.reset();  // no child is started while the state disk hangs (see above)
    makeRegistry(timing);
    watch("phoneA");
    waitForInitialSync(root);
    ASSERT_TRUE(waitUntil([&] {  // every folder watched, so each change below is seen
        const auto state = registry->streamState(root);
        return state && !state->walking;
    }));

    stateDisk->hang("create,write,fsync,open", "/");
    write("a.txt", "new a");
    ASSERT_FALSE(publishing->waitFor(changeOf("phoneA", "a.txt")).empty());
    ASSERT_TRUE(stateDisk->waitUntilBlocked(1));
    hold.advance(timing.mirrorWriteBound + 1s);  // the write is answered at its bound, its thread written off
    const std::string prefix = "[Watch " + root + "] ";
    ASSERT_TRUE(waitUntil([&] {
        return linesHave(plainLines(), prefix + "mirror write of a.txt did not answer: disk did not answer within 10 s: "
                                                      "files.db; changes are sent on and stored once it answers");
    })) << ::testing::PrintToString(plainLines());
    write("b.txt", "new b");
    const auto later = publishing->waitFor(changeOf("phoneA", "b.txt"));
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(sentChange(later.back()).previous_content(), "old b");

    stateDisk->release();
    // Each pause before the next try is stepped until the writes have caught up.
    const std::string caughtUp = prefix + "mirror caught up: 2 change(s) stored after files.db did not answer";
    ASSERT_TRUE(retriedUntil(hold, [&] { return linesHave(plainLines(), caughtUp); }))
        << ::testing::PrintToString(plainLines());
    EXPECT_EQ(mirror->record(root, "a.txt")->current.content, "new a");
    EXPECT_EQ(mirror->record(root, "b.txt")->current.content, "new b");
}

// The writes every root holds while files.db does not answer share one byte budget: two roots,
// each below it alone, stop at it together; the root whose write did not fit drops it and is
// rescanned once files.db answers.
TEST_F(WatcherTest, TheWritesEveryRootHoldsStopAtOneByteBudget) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    platform::TimerClock::Hold hold;
    mirrorOnAStateDisk();
    write("one/seed.txt", "seed");
    write("two/seed.txt", "seed");
    gitService.reset();
    const std::string text(4096, 'x');
    WatcherRegistry::Timing timing;
    timing.mirrorPending.bytes = 3 * text.size() + 1024;  // three of the writes below, not four
    makeRegistry(timing);
    watchRoots({"one", "two"});

    stateDisk->hang("create,write,fsync,open", "/");
    for (const std::string name : {"one/a.txt", "one/b.txt", "two/a.txt", "two/b.txt"}) {
        write(name, text + name);  // each sent before the next is made, so they are held in this order
        ASSERT_FALSE(publishing->waitFor([&](const RecordingWatcherPublishing::Item& item) {
            return changeOf("phoneA", name.substr(4))(item) && sentChange(item).content() == text + name;
        }).empty()) << name << " did not reach the phone";
    }
    const std::string dropped = "[Watch " + root + "/two] mirror could not store b.txt and later changes: more than "
                                "10000 files or " + std::to_string(timing.mirrorPending.bytes) +
                                " bytes of changes waited to be stored";
    EXPECT_TRUE(waitUntil([&] { return linesHave(plainLines(), dropped); })) << ::testing::PrintToString(plainLines());
    EXPECT_LE(registry->heldWrites().held(), timing.mirrorPending.bytes);
    EXPECT_GT(registry->heldWrites().held(), 2 * text.size());

    stateDisk->release();
    const std::string rescanned = "[Watch " + root + "/two] mirror caught up: ";
    ASSERT_TRUE(retriedUntil(hold, [&] {
        const auto lines = plainLines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with(rescanned) && line.ends_with("; rescanning");
        });
    })) << ::testing::PrintToString(plainLines());
    EXPECT_TRUE(waitUntil([&] { return mirror->record(root + "/two", "b.txt").has_value(); })) << "the rescan stores it";
}

// files.db's reads hang too: the first change's read of the version it replaces waits only the
// short read bound, and once that read is written off, a change of another root goes at once,
// without waiting for files.db at all (the clock is held: no bound answers it).
TEST_F(WatcherTest, AChangeDoesNotWaitForAMirrorWhoseReadsAreKnownStuck) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    platform::TimerClock::Hold hold;
    mirrorOnAStateDisk();
    write("one/a.txt", "old a");
    write("two/b.txt", "old b");
    gitService.reset();
    diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{});
    WatcherRegistry::Timing timing;
    makeRegistry(timing);
    watchRoots({"one", "two"});

    stateDisk->hang("*", "/");
    write("one/a.txt", "new a");
    ASSERT_TRUE(stateDisk->waitUntilBlocked(1)) << "the read never reached the hung disk";
    hold.advance(timing.mirrorReadBound);
    const auto first = publishing->waitFor(changeOf("phoneA", "a.txt"));
    ASSERT_FALSE(first.empty()) << "the first change waited longer than the read bound";
    EXPECT_FALSE(sentChange(first.back()).previous_content_included());
    const std::string database = (stateDisk->root() / "files.db").string();
    ASSERT_TRUE(waitUntil([&] { return diskWork->writtenOffOn(database) > 0; }));

    write("two/b.txt", "new b");
    const auto second = publishing->waitFor(changeOf("phoneA", "b.txt"));
    ASSERT_FALSE(second.empty()) << "a change waited for a files.db known stuck";
    EXPECT_EQ(sentChange(second.back()).content(), "new b");
    EXPECT_FALSE(sentChange(second.back()).previous_content_included());
}

Snapshot mirrorVersion(const std::string& path, const std::string& content) {
    Snapshot snapshot;
    snapshot.rootDir = "/w";
    snapshot.path = path;
    snapshot.content = content;
    snapshot.hash = "h-" + content;
    snapshot.size = static_cast<std::int64_t>(content.size());
    snapshot.contentLength = snapshot.size;
    return snapshot;
}

PendingMirrorWrites::Write mirrorWrite(const std::string& path, const std::string& content) {
    PendingMirrorWrites::Write write;
    write.version = mirrorVersion(path, content);
    return write;
}

// The writes held for a root: a later one of a path takes the earlier's place, the changes read
// the versions held, and past the limits a path's writes go, nothing is known until they have
// caught up, and the catch-up says what was not stored.
TEST(PendingMirrorWritesTest, HoldsOneWritePerPathWithinItsLimitsAndSaysWhatItDropped) {
    PendingMirrorWrites pending({.files = 2, .bytes = 1024 * 1024}, std::make_shared<HeldWritesBudget>(1024 * 1024));
    EXPECT_TRUE(pending.add(mirrorWrite("a", "1")).startWriter);
    EXPECT_FALSE(pending.add(mirrorWrite("a", "2")).startWriter);
    EXPECT_FALSE(pending.add(mirrorWrite("b", "1")).firstDropped);
    EXPECT_EQ(pending.lookup("a").known, PendingMirrorWrites::Known::held);
    EXPECT_EQ(pending.lookup("a").stored->content, "2");
    EXPECT_EQ(pending.lookup("c").known, PendingMirrorWrites::Known::no);

    const auto dropped = pending.add(mirrorWrite("c", "1"));
    ASSERT_TRUE(dropped.firstDropped);
    EXPECT_EQ(*dropped.firstDropped, "more than 2 files or 1048576 bytes of changes waited to be stored");
    EXPECT_FALSE(pending.add(mirrorWrite("d", "1")).firstDropped) << "said once per spell";
    EXPECT_EQ(pending.lookup("c").known, PendingMirrorWrites::Known::lost);
    EXPECT_EQ(pending.lookup("e").known, PendingMirrorWrites::Known::lost);

    EXPECT_TRUE(pending.unanswered("disk did not answer within 10 s: files.db"));
    EXPECT_FALSE(pending.unanswered("disk did not answer within 10 s: files.db"));
    std::vector<std::string> stored;
    while (const auto next = pending.next()) {
        stored.push_back(next->version.path + "=" + next->version.content);
        pending.stored(*next);
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"a=2", "b=1"}));
    const auto report = pending.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->stored, 2u);
    EXPECT_EQ(report->notStored, 2u);
    EXPECT_EQ(report->firstNotStored, "c");
    EXPECT_TRUE(report->waited);
    EXPECT_EQ(report->why, "more than 2 files or 1048576 bytes of changes waited to be stored");
    EXPECT_FALSE(pending.report());
    EXPECT_EQ(pending.lookup("c").known, PendingMirrorWrites::Known::no);
}

// What a change sends as the version it replaces, and what it leaves to store, from the stored
// version it found: as the mirror's own write answers.
TEST(PendingMirrorWritesTest, AChangeReplacesAndStoresAsTheMirrorsWriteWould) {
    using Stored = PendingMirrorWrites::Stored;
    const auto cleared = [] {
        Snapshot row;
        row.rootDir = "/w";
        row.path = "a";
        return row;
    }();
    struct Case {
        const char* name;
        bool deletion;
        std::optional<Snapshot> current;
        Stored stored;
        std::optional<std::string> replaced;  // its content
        bool writes;
    };
    const std::vector<Case> cases = {
        {"new row", false, mirrorVersion("a", "2"), Stored{true, std::nullopt}, std::nullopt, true},
        {"changed", false, mirrorVersion("a", "2"), Stored{true, mirrorVersion("a", "1")}, "1", true},
        {"unchanged", false, mirrorVersion("a", "1"), Stored{true, mirrorVersion("a", "1")}, std::nullopt, false},
        {"made again", false, mirrorVersion("a", "2"), Stored{true, cleared}, "", true},
        {"not known", false, mirrorVersion("a", "2"), Stored{}, std::nullopt, true},
        {"unreadable", false, std::nullopt, Stored{true, mirrorVersion("a", "1")}, std::nullopt, false},
        {"deleted", true, std::nullopt, Stored{true, mirrorVersion("a", "1")}, "1", true},
        {"deleted again", true, std::nullopt, Stored{true, cleared}, std::nullopt, false},
        {"deleted, no row", true, std::nullopt, Stored{true, std::nullopt}, std::nullopt, false},
        {"deleted, not known", true, std::nullopt, Stored{}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto replaced = PendingMirrorWrites::replacedVersion(c.deletion, c.current, c.stored);
        EXPECT_EQ(replaced ? std::optional<std::string>(replaced->content) : std::nullopt, c.replaced) << c.name;
        const auto write = PendingMirrorWrites::writeFor("/w", "a", c.deletion, c.current, c.stored);
        EXPECT_EQ(write.has_value(), c.writes) << c.name;
        if (write && c.deletion) EXPECT_EQ(write->version, cleared) << c.name;
        if (write && !c.deletion) EXPECT_EQ(write->version, *c.current) << c.name;
    }
}

}  // namespace
}  // namespace tamzil::watchers::testing
