// The Cursor driver's lines on the disk work pool: held while the agent leaves its answers unread, queued at their own weight, and handled before the agent's end is judged.
#include "tests/Tamzil_Host/AgentDrivers/Cursor/CursorDriverTestSupport.hpp"

#include "Tamzil_Host/Agents/Runs/AgentStdinWriter.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/LiveHeap.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

namespace tamzil::drivers::testing {
namespace {

using namespace std::chrono_literals;

bool cursorDrainEventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

json cursorDrainRead(const std::string& id, const std::string& path) {
    return cursorAgentRequest(id, "fs/read_text_file", {{"sessionId", "sess-new"}, {"path", path}});
}

// Text of lines of 99 letters, size bytes in all.
std::string cursorDrainText(std::size_t size) {
    std::string line(99, 'a');
    line.push_back('\n');
    std::string text;
    text.reserve(size);
    while (text.size() + line.size() <= size) text += line;
    text.append(size - text.size(), 'b');
    return text;
}

void cursorDrainWriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The ids of the agent's received answers whose line is exactly the host's answer with that content.
std::set<std::string> cursorDrainAnswersWith(const std::filesystem::path& log, const std::string& content) {
    const std::string escaped = json(content).dump();
    const std::string head = R"({"id":")";
    std::set<std::string> ids;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(head)) continue;
        const std::string id = line.substr(head.size(), line.find('"', head.size()) - head.size());
        if (line == head + id + R"(","jsonrpc":"2.0","result":{"content":)" + escaped + "}}") ids.insert(id);
    }
    return ids;
}

TEST_F(CursorDriverTest, AnAgentThatLeavesItsAnswersUnreadHasItsNextReadHeldWithinTheInputBound) {
    // Together the answers are past the bound: an agent that never reads would have them all queued.
    constexpr std::size_t fileSize = 12 * 1024 * 1024;
    constexpr int reads = 6;
    static_assert(reads * fileSize > agents::AgentStdinWriter::queuedLimit);
    const std::string text = cursorDrainText(fileSize);
    cursorDrainWriteFile(workspace.path() / "big.txt", text);
    json steps = json::array({{{"pauseInput", true}}});
    for (int index = 1; index <= reads; ++index) {
        const std::string n = std::to_string(index);
        steps.push_back({{"send", cursorDrainRead("r-" + n, "big.txt")}});
        // A write behind each read shows, on disk, that the host has handled the read.
        steps.push_back({{"send", cursorAgentRequest("w-" + n, "fs/write_text_file",
                                                     {{"sessionId", "sess-new"}, {"path", "marker-" + n}, {"content", n}})}});
    }
    steps.push_back({{"awaitFile", "go"}});
    steps.push_back({{"resumeInput", true}});
    for (int index = 1; index <= reads; ++index) {
        steps.push_back({{"await", "r-" + std::to_string(index)}});
        steps.push_back({{"await", "w-" + std::to_string(index)}});
    }
    script({{"methods", {{"session/prompt", {{"steps", steps}}}}}});
    begin({});

    ASSERT_TRUE(cursorDrainEventually([&] { return std::filesystem::exists(workspace.path() / "marker-1"); }))
        << "the first read and the write behind it were never handled";
    const auto run = engine->runningRun("turn-1");
    ASSERT_TRUE(run);
    // The second read waits for the agent to read the first answer: it is not answered, and what waits stays under the bound.
    std::size_t mostQueued = 0;
    bool secondHandled = false;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!secondHandled && std::chrono::steady_clock::now() < until) {
        mostQueued = std::max(mostQueued, run->queuedStdinBytes());
        secondHandled = std::filesystem::exists(workspace.path() / "marker-2");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(secondHandled) << "a read was answered while the answer before it waited unread";
    mostQueued = std::max(mostQueued, run->queuedStdinBytes());
    EXPECT_GT(mostQueued, 0u);
    EXPECT_LT(mostQueued, agents::AgentStdinWriter::queuedLimit);

    // Once the agent reads again, each answer arrives whole and the turn ends well. Some 70 MiB
    // pass through the agent, which takes long under the sanitizers on a loaded machine: the wait
    // ends at the done report, and fails only once 30 s pass with nothing more received.
    home.writeFile("go", "");
    const auto log = home.path() / "received";
    std::optional<agents::turn_tests::RecordingSink::Done> done;
    for (std::uintmax_t seen = 0; !(done = sink->waitForDone(30s));) {
        const std::uintmax_t now = std::filesystem::file_size(log);
        if (now == seen) break;
        seen = now;
    }
    ASSERT_TRUE(done) << "nothing more reached the agent for 30 s";
    EXPECT_EQ(done->exitCode, 0) << done->error;
    std::set<std::string> answered;
    for (int index = 1; index <= reads; ++index) {
        const std::string n = std::to_string(index);
        EXPECT_TRUE(std::filesystem::exists(workspace.path() / ("marker-" + n))) << n;
        answered.insert("r-" + n);
    }
    EXPECT_EQ(cursorDrainAnswersWith(home.path() / "received", text), answered);
}

TEST_F(CursorDriverTest, LinesQueuedBehindAHeldReadWeighWhatTheirBytesWeigh) {
    cursorDrainWriteFile(workspace.path() / "some.txt", cursorDrainText(1024 * 1024));
    // About a mebibyte of nested empty arrays: as parsed documents such lines weigh many times their bytes.
    std::string arrays = "[";
    for (int index = 0; index < 350'000; ++index) arrays += "[],";
    arrays += "[]]";
    const std::string line = R"({"jsonrpc":"2.0","method":"session/ping","params":{"nested":)" + arrays + "}}\n";
    constexpr int lineCount = 32;
    const std::size_t lineBytes = lineCount * (line.size() - 1);
    const json steps = json::array({{{"pauseInput", true}},
                                    {{"send", cursorDrainRead("r-1", "some.txt")}},
                                    {{"send", cursorDrainRead("r-2", "some.txt")}},
                                    {{"awaitFile", "flood"}},
                                    {{"raw", line}, {"times", lineCount}}});
    script({{"methods", {{"session/prompt", {{"steps", steps}, {"hold", true}}}}}});
    begin({});

    // The first answer waits unread, and the second read waits behind it.
    std::shared_ptr<agents::AgentRun> run;
    ASSERT_TRUE(cursorDrainEventually([&] {
        run = engine->runningRun("turn-1");
        return run && run->queuedStdinBytes() > 0 && driver->queuedLineWeight("turn-1") > 0;
    }));
    const std::size_t heldRead = driver->queuedLineWeight("turn-1");
    const std::size_t before = tamzil::testing::liveHeapBytes();
    home.writeFile("flood", "");
    ASSERT_TRUE(cursorDrainEventually([&] { return driver->queuedLineWeight("turn-1") >= heldRead + lineBytes; }))
        << "queued: " << driver->queuedLineWeight("turn-1");
    const std::size_t after = tamzil::testing::liveHeapBytes();
    const std::size_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown, lineBytes + lineBytes / 2 + 8 * 1024 * 1024) << "the heap grew by " << grown << " for " << lineBytes << " bytes of lines";

    // The turn still ends when asked to, its queue let go.
    cancel("turn-1");
    const auto done = sink->waitForDone(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 130);
    EXPECT_EQ(driver->queuedLineWeight("turn-1"), 0u);
}

TEST_F(CursorDriverTest, ManyShortLinesBehindAHeldReadEndTheTurnNearTheCap) {
    cursorDrainWriteFile(workspace.path() / "some.txt", cursorDrainText(1024 * 1024));
    // Lines of one byte: counted by their bytes alone, millions would pass the cap's worth of memory unnoticed.
    constexpr std::size_t lineCount = 4'000'000;
    constexpr std::size_t perChunk = 1000;
    std::string chunk;
    for (std::size_t index = 0; index < perChunk; ++index) chunk += "x\n";
    static_assert(lineCount * sizeof(std::string) > CursorDriver::queuedLinesLimit + CursorDriver::queuedLinesLimit / 2);
    const json steps = json::array({{{"pauseInput", true}},
                                    {{"send", cursorDrainRead("r-1", "some.txt")}},
                                    {{"send", cursorDrainRead("r-2", "some.txt")}},
                                    {{"awaitFile", "flood"}},
                                    {{"raw", chunk}, {"times", lineCount / perChunk}}});
    script({{"methods", {{"session/prompt", {{"steps", steps}, {"hold", true}}}}}});
    begin({});

    // The first answer waits unread, and the second read waits behind it.
    ASSERT_TRUE(cursorDrainEventually([&] {
        const auto run = engine->runningRun("turn-1");
        return run && run->queuedStdinBytes() > 0 && driver->queuedLineWeight("turn-1") > 0;
    }));
    const std::size_t before = tamzil::testing::liveHeapBytes();
    home.writeFile("flood", "");
    // The heap, sampled until the turn ends, never holds much more than the cap for the queue.
    std::size_t grown = 0;
    std::optional<agents::turn_tests::RecordingSink::Done> done;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < until) {
        const std::size_t now = tamzil::testing::liveHeapBytes();
        grown = std::max(grown, now > before ? now - before : 0);
        done = sink->waitForDone(10ms);
    }
    ASSERT_TRUE(done) << "the turn never ended; the heap grew by " << grown;
    EXPECT_EQ(done->exitCode, 1);
    EXPECT_EQ(done->error, "cursor agent output exceeds what the host holds while it waits on the disk");
    EXPECT_LT(grown, CursorDriver::queuedLinesLimit + 8 * 1024 * 1024) << "the heap grew by " << grown;
    EXPECT_EQ(driver->queuedLineWeight("turn-1"), 0u);
}

// The driver, with the test acting on the drain's thread while a file read is out of the queue.
class CursorDriverActingOnReads final : public CursorDriver {
public:
    using Act = std::function<void(std::string_view read)>;
    static std::shared_ptr<CursorDriver> make(Dependencies dependencies, Act act) {
        return std::shared_ptr<CursorDriver>(new CursorDriverActingOnReads(std::move(dependencies), std::move(act)));
    }

private:
    CursorDriverActingOnReads(Dependencies dependencies, Act act) : CursorDriver(std::move(dependencies)), act_(std::move(act)) {}
    void readOutOfTheQueue(std::string_view read) override { act_(read); }

    Act act_;
};

// A long read is out of the queue while the drain parses it, and the agent's next lines fill
// the room it left: it goes back only within the bound, else the turn ends as at an overflow.
TEST_F(CursorDriverTest, AHeldReadGoesBackIntoTheQueueOnlyWithinTheCap) {
    // A small bound, so that the lines are few; what matters is their order, not their size.
    constexpr std::size_t cap = 256 * 1024;
    constexpr std::size_t padding = 160 * 1024;
    constexpr std::size_t lineCount = 128;
    constexpr std::size_t lineWeight = 1023 + CursorDriver::queuedLineCost;
    static_assert(lineCount * lineWeight + padding > cap);
    static_assert(lineCount * lineWeight + padding / 2 < cap);
    cursorDrainWriteFile(workspace.path() / "some.txt", cursorDrainText(1024 * 1024));
    json longRead = cursorDrainRead("r-2", "some.txt");
    longRead["params"]["padding"] = std::string(padding, 'p');
    auto d = dependencies();
    d.queuedLinesWeight = cap;
    // The agent sends its lines once the drain has the long read out of the queue, and the drain
    // judges the read only once they all wait there.
    bool flooded = false;
    driver = CursorDriverActingOnReads::make(std::move(d), [this, &flooded](std::string_view read) {
        if (read.size() < padding) return;
        home.writeFile("flood", "");
        flooded = tamzil::testing::eventually([this] { return driver->queuedLineWeight("turn-1") >= lineCount * lineWeight; });
    });
    const json steps = json::array({{{"pauseInput", true}},
                                    {{"send", cursorDrainRead("r-1", "some.txt")}},
                                    {{"send", longRead}},
                                    {{"awaitFile", "flood"}},
                                    {{"raw", std::string(1023, 'x') + "\n"}, {"times", lineCount}}});
    script({{"methods", {{"session/prompt", {{"steps", steps}, {"hold", true}}}}}});
    begin({});

    // The read goes back past the bound, where it would stay, or the turn ends.
    std::optional<agents::turn_tests::RecordingSink::Done> done;
    ASSERT_TRUE(tamzil::testing::eventually([&] {
        done = sink->waitForDone(std::chrono::milliseconds(0));
        return done || driver->queuedLineWeight("turn-1") > cap;
    })) << "the turn never ended; queued: " << driver->queuedLineWeight("turn-1");
    EXPECT_TRUE(flooded) << "the lines never waited while the read was out of the queue";
    EXPECT_LE(driver->queuedLineWeight("turn-1"), cap);
    ASSERT_TRUE(done) << "queued: " << driver->queuedLineWeight("turn-1");
    EXPECT_EQ(done->exitCode, 1);
    EXPECT_EQ(done->error, "cursor agent output exceeds what the host holds while it waits on the disk");
}

TEST_F(CursorDriverTest, AnAgentThatExitsRightAfterItsAnswerEndsTheTurnWithItOnceItsQueuedLinesAreHandled) {
    cursorDrainWriteFile(workspace.path() / "some.txt", cursorDrainText(1024 * 1024));
    const json chunk = cursorUpdate({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "read"}}}});
    const json answer{{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"stopReason", "end_turn"}}}};
    // With reads: the second waits behind the first's unread answer, and the rest of the turn behind
    // it, when the agent exits; a child it leaves keeps its input open, so only its end lets the drain go on.
    const std::vector<std::pair<std::string, json>> cases = {
        {"behind a held read", json::array({{{"pauseInput", true}},
                                            {{"send", cursorDrainRead("r-1", "some.txt")}},
                                            {{"send", cursorDrainRead("r-2", "some.txt")}},
                                            {{"send", chunk}},
                                            {{"send", answer}},
                                            {{"exitLeavingInputOpen", true}}})},
        {"nothing queued", json::array({{{"send", chunk}}, {{"send", answer}}, {{"exitLeavingInputOpen", true}}})},
    };
    int index = 0;
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        script({{"methods", {{"session/prompt", {{"steps", steps}}}}}});
        sink = std::make_shared<agents::turn_tests::RecordingSink>();
        CursorTurn turn;
        turn.turnId = "exiting-" + std::to_string(++index);
        begin(turn);
        const auto done = sink->waitForDone(30s);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->exitCode, 0) << done->error;
        EXPECT_EQ(done->error, "");
        EXPECT_EQ(events(), (std::vector<json>{{{"type", "__init__"}, {"sessionId", "sess-new"}},
                                               {{"type", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "read"}}}},
                                               {{"type", "__result__"}, {"stopReason", "end_turn"}}}));
    }
}

}  // namespace
}  // namespace tamzil::drivers::testing
