// The Cursor agent's session store: nothing beside it makes a look-up wait, look-ups stop at their time limit, and launches never queue behind them.
#include "tests/Tamzil_Host/AgentDrivers/Cursor/CursorDriverTestSupport.hpp"
#include "tests/support/Eventually.hpp"

#include "Tamzil_Host/AgentDrivers/Codex/CodexDriver.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Files/SqliteDatabase.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace tamzil::drivers::testing {
namespace {

using namespace std::chrono_literals;

// A stored message with one edit call of the id.
std::string storeLookUpEditBlob(const std::string& toolCallId, const std::string& path) {
    return json{{"role", "assistant"},
                {"content", json::array({{{"type", "tool-call"}, {"toolCallId", toolCallId}, {"toolName", "Write"},
                                          {"args", {{"path", path}, {"contents", "c"}}}}})}}
        .dump();
}

// ~/.cursor/acp-sessions/<session>/store.db with a blobs table: `fillers` other messages, then the edit
// of call-1 to /found.txt; in WAL mode when asked. Closed, so no journal, WAL or shared memory is left.
std::filesystem::path storeLookUpWriteStore(const std::filesystem::path& home, const std::string& sessionId, bool wal, int fillers = 0) {
    const auto folder = home / ".cursor/acp-sessions" / sessionId;
    std::filesystem::create_directories(folder);
    const auto path = folder / "store.db";
    files::SqliteConnection store(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (wal) store.execute("PRAGMA journal_mode=WAL");
    store.execute("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB); BEGIN");
    auto insert = store.prepare("INSERT INTO blobs VALUES (?, CAST(? AS BLOB))");
    for (int row = 0; row <= fillers; ++row) {
        insert.reset();
        insert.bindText(1, "b" + std::to_string(row));
        insert.bindText(2, row < fillers ? storeLookUpEditBlob("other-" + std::to_string(row), "/other.txt")
                                         : storeLookUpEditBlob("call-1", "/found.txt"));
        insert.step();
    }
    store.execute("COMMIT");
    return path;
}

std::size_t storeLookUpUpdates(const agents::turn_tests::RecordingSink& sink) {
    std::size_t count = 0;
    for (const auto& event : sink.events())
        if (json::parse(event).value("type", "") == "tool_call_update") ++count;
    return count;
}

TEST(CursorSessionStoreTest, NothingBesideTheStoreMakesALookUpWait) {
    struct Case {
        const char* name;
        bool wal;
        // The FIFO's name beside store.db ("" for none) and its mode.
        std::string fifoSuffix;
        mode_t fifoMode;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases = {
        {"no side file", false, "", 0, "/found.txt"},
        {"a FIFO as the rollback journal", false, "-journal", 0600, std::nullopt},
        {"a read-only FIFO as the WAL", true, "-wal", 0400, std::nullopt},
        {"a read-only FIFO as the shared memory", true, "-shm", 0400, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tamzil::testing::TemporaryDirectory home;
        const auto store = storeLookUpWriteStore(home.path(), "sess-1", c.wal);
        const std::string fifo = store.string() + c.fifoSuffix;
        if (!c.fifoSuffix.empty()) ASSERT_EQ(::mkfifo(fifo.c_str(), c.fifoMode), 0);
        const CursorEditEnrichment enrichment(home.path());
        auto lookingUp = std::async(std::launch::async, [&] {
            return std::make_pair(enrichment.editedPath("sess-1", "call-1"), CursorEditEnrichment::toolResultText(store, "call-1"));
        });
        if (lookingUp.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the look-up still waits on the FIFO";
            // Let it go: a writer's open ends a reader's wait.
            while (lookingUp.wait_for(20ms) != std::future_status::ready) {
                const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) ::close(writer);
            }
        }
        const auto [path, result] = lookingUp.get();
        EXPECT_EQ(path, c.found);
        EXPECT_EQ(result, std::nullopt);
    }
}

TEST(CursorSessionStoreTest, ALookUpStopsAtItsTimeLimit) {
    tamzil::testing::TemporaryDirectory home;
    // The call's row comes after hundreds of others: the scan outlasts a limit of nothing.
    const auto store = storeLookUpWriteStore(home.path(), "sess-1", false, 300);
    // A limit no loaded machine reaches finds it; a limit of nothing does not.
    const auto found = CursorEditEnrichment::lookupEditArgs(store, "call-1", std::chrono::hours(1));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, "/found.txt");
    EXPECT_FALSE(CursorEditEnrichment::lookupEditArgs(store, "call-1", 0ms));
}

// The stored edit of the call to /found.txt, padded to the size.
std::string storeLookUpEditBlobOfSize(const std::string& toolCallId, std::size_t size) {
    const std::string bare = storeLookUpEditBlob(toolCallId, "/found.txt");
    const std::string head = R"({"pad":")";
    const std::string padded = head + std::string(size + 1 - bare.size() - head.size() - 2, 'p') + "\"," + bare.substr(1);
    EXPECT_EQ(padded.size(), size);
    return padded;
}

TEST(CursorSessionStoreTest, RowsPastTheSizeLimitAreLeftOut) {
    // A small limit keeps the rows small; the look-ups use storeRowLimit alike.
    const std::size_t limit = 64 * 1024;
    struct Row {
        std::string data;
        bool asText;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases = {
        {"the call's row just under the limit", {{storeLookUpEditBlobOfSize("call-1", limit - 1), false}}, "/found.txt"},
        {"the call's row at the limit", {{storeLookUpEditBlobOfSize("call-1", limit), false}}, std::nullopt},
        {"a large row of another call before the call's", {{storeLookUpEditBlobOfSize("other", 4 * limit), false},
                                                           {storeLookUpEditBlob("call-1", "/found.txt"), false}},
         "/found.txt"},
        // A text's length is counted in characters, only once it has been read whole.
        {"the call's row kept as text", {{storeLookUpEditBlob("call-1", "/found.txt"), true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tamzil::testing::TemporaryDirectory home;
        const auto folder = home.path() / ".cursor/acp-sessions/sess-1";
        std::filesystem::create_directories(folder);
        const auto path = folder / "store.db";
        {
            files::SqliteConnection store(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            store.execute("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB)");
            int id = 0;
            for (const auto& row : c.rows) {
                auto insert = store.prepare(row.asText ? "INSERT INTO blobs VALUES (?, ?)" : "INSERT INTO blobs VALUES (?, CAST(? AS BLOB))");
                insert.bindText(1, "b" + std::to_string(++id));
                insert.bindText(2, row.data);
                insert.step();
            }
        }
        const auto edit = CursorEditEnrichment::lookupEditArgs(path, "call-1", std::chrono::hours(1), limit);
        EXPECT_EQ(edit ? std::optional<std::string>(edit->path) : std::nullopt, c.found);
    }
}

TEST_F(CursorDriverTest, AnotherAgentsLaunchNeverWaitsBehindStoreLookUps) {
    // The session's store stays locked and the clock stands still: a look-up waits until the test lets it go.
    platform::TimerClock::Hold hold;
    auto lock = lockCursorStore(home.path(), "sess-new");
    constexpr std::size_t lookUps = 12;
    json steps = json::array();
    for (std::size_t call = 1; call <= lookUps; ++call) {
        const std::string id = "g" + std::to_string(call);
        steps.push_back({{"send", cursorUpdate({{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"kind", "search"},
                                                {"locations", json::array({{{"path", "src"}}})}})}});
        steps.push_back({{"send", cursorUpdate({{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "completed"}})}});
    }
    script({{"methods", {{"session/prompt", {{"steps", steps}}}}}});
    std::vector<std::shared_ptr<agents::turn_tests::RecordingSink>> cursorSinks;
    for (const std::string turnId : {"looking-up-1", "looking-up-2"}) {
        cursorSinks.push_back(std::make_shared<agents::turn_tests::RecordingSink>());
        CursorTurn turn;
        turn.turnId = turnId;
        begin(turn, cursorSinks.back());
    }
    // Each turn has its first start shown, and one of them looks up.
    ASSERT_TRUE(tamzil::testing::eventually([&] {
        return std::all_of(cursorSinks.begin(), cursorSinks.end(), [](const auto& sink) { return sink->events().size() >= 2; }) &&
               driver->storeLookUpThreadsLent() == 1;
    })) << "the turns never looked up";

    // A Codex start meanwhile: its launch step runs on the blocking pool.
    home.installFakeCodex();
    auto codex = CodexDriver::make({.blocking = blocking.get_executor(),
                                    .childEnvironment = [this] { return home.childEnvironment(); },
                                    .logger = logger});
    v1::agent::AgentTurnStart start;
    start.mutable_workspace()->set_cwd(workspace.path().string());
    start.set_prompt("fix the build");
    auto codexSink = std::make_shared<agents::turn_tests::RecordingSink>();
    boost::asio::co_spawn(main, engine->start("codex-turn", std::move(start), codexSink, codex), boost::asio::detached);
    // The fake app-server's first act is to write its pid.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(home.path() / "pid") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(home.path() / "pid")) << "the Codex agent never started";
    // The turns look up one at a time: one of them at least still waits in its look-ups.
    const bool lookingUp = std::any_of(cursorSinks.begin(), cursorSinks.end(),
                                       [](const auto& sink) { return storeLookUpUpdates(*sink) < lookUps; });
    EXPECT_TRUE(lookingUp) << "the Codex launch waited until the Cursor turns' look-ups were over";
    lock.reset();
}

// Turns whose look-ups wait on a locked store, more of them than the disk work pool has
// threads: another turn's file read is still answered, and the turn ends, before any look-up does.
TEST_F(CursorDriverTest, AnotherTurnsFileWorkNeverWaitsBehindStoreLookUps) {
    // The store stays locked and the clock stands still: a look-up waits until the test lets it go.
    std::optional<platform::TimerClock::Hold> hold(std::in_place);
    auto lock = lockCursorStore(home.path(), "sess-new");
    const json marker = cursorUpdate({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "after"}}}});
    json steps = json::array({{{"send", cursorUpdate({{"sessionUpdate", "tool_call"}, {"toolCallId", "g1"}, {"kind", "search"},
                                                      {"locations", json::array({{{"path", "src"}}})}})}},
                              {{"send", cursorUpdate({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "g1"}, {"status", "completed"}})}},
                              {{"send", marker}}});
    script({{"methods", {{"session/prompt", {{"steps", steps}}}}}});
    const std::vector<std::string> lookingUp = {"looking-up-1", "looking-up-2"};
    std::vector<std::shared_ptr<agents::turn_tests::RecordingSink>> lookingUpSinks;
    for (const auto& turnId : lookingUp) {
        lookingUpSinks.push_back(std::make_shared<agents::turn_tests::RecordingSink>());
        CursorTurn turn;
        turn.turnId = turnId;
        begin(turn, lookingUpSinks.back());
    }
    // Each turn has its start shown, and either waits in its look-up with its last line queued
    // behind it, or went on without one.
    for (std::size_t index = 0; index < lookingUp.size(); ++index) {
        const auto& turnId = lookingUp[index];
        const auto& sink = *lookingUpSinks[index];
        const bool settled = tamzil::testing::eventually([&] {
            return sink.events().size() >= 2 && (driver->queuedLineWeight(turnId) > 0 || storeLookUpUpdates(sink) > 0);
        });
        ASSERT_TRUE(settled) << turnId;
    }

    // Another turn reads a file meanwhile, and ends once it has the answer.
    std::ofstream(workspace.path() / "some.txt") << "some text";
    script({{"methods", {{"session/prompt", {{"steps", json::array({{{"send", cursorAgentRequest("r-1", "fs/read_text_file",
                                                                                                  {{"path", "some.txt"}})}},
                                                                     {{"await", "r-1"}}})}}}}}});
    CursorTurn reading;
    reading.turnId = "reading";
    begin(reading);
    const auto done = waitForDone();
    ASSERT_TRUE(done) << "the read waited for the other turns' look-ups";
    EXPECT_EQ(done->exitCode, 0) << done->error;
    EXPECT_EQ(answerTo("r-1").value("result", json()).value("content", ""), "some text");
    const bool oneStillLooksUp = std::any_of(lookingUp.begin(), lookingUp.end(),
                                             [&](const std::string& turnId) { return driver->queuedLineWeight(turnId) > 0; });
    EXPECT_TRUE(oneStillLooksUp) << "a look-up ended while its store was locked";

    lock.reset();
    // The store's rows lack the results: the look-ups wait for their next tries, on time that runs again.
    hold.reset();
    for (const auto& sink : lookingUpSinks) ASSERT_TRUE(sink->waitForDone(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tamzil::drivers::testing
