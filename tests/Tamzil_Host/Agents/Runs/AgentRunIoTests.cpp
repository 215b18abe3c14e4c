// Line splitting, turn options and a run's standard input and event paths.
#include "ScriptedAgentDriver.hpp"

#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentLineSplitter.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/Agents/Runs/AgentStdinWriter.hpp"
#include "Tamzil_Host/Agents/Runs/TurnOptions.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/LiveHeap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <thread>
#include <poll.h>
#include <unistd.h>

namespace tamzil::agents {
namespace {

using nlohmann::json;

TEST(AgentLineSplitterTest, SplitsChunksIntoTrimmedLines) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::vector<std::string> flushed;
    };
    const std::vector<Case> cases = {
        {"lines across chunks", {"ab", "c\nd", "e\n"}, {"abc", "de"}, {}},
        {"blank lines only", {"\n\n  \r\n"}, {}, {}},
        {"carriage return before the line feed", {"one\r\ntwo\r", "\n"}, {"one", "two"}, {}},
        {"blanks and tabs around", {" \tspaced out\t \n"}, {"spaced out"}, {}},
        {"a character cut by the chunk boundary", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}, {}},
        {"a line that is not UTF-8", {"\xFF\xFE\nok\n"}, {"ok"}, {}},
        {"a last line without its line feed", {"first\nlast"}, {"first"}, {"last"}},
        {"a blank last line", {"first\n  "}, {"first"}, {}},
        {"a line past the limit across chunks", {"0123456789", "abcdefghij", "klm\nnext\n"}, {"next"}, {}},
        {"a line past the limit in one chunk", {"ok\n0123456789abcdefghijklm\nafter\n"}, {"ok", "after"}, {}},
        {"a last line past the limit", {"first\n0123456789abcdefgh", "ijklmnop"}, {"first"}, {}},
    };
    for (const auto& c : cases) {
        int overlong = 0;
        AgentLineSplitter splitter(16, [&] { ++overlong; });
        std::vector<std::string> lines;
        const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
        for (const auto& chunk : c.chunks) splitter.feed(chunk, keep);
        EXPECT_EQ(lines, c.lines) << c.name;
        lines.clear();
        splitter.flush(keep);
        EXPECT_EQ(lines, c.flushed) << c.name;
        EXPECT_EQ(overlong, std::string(c.name).find("past the limit") != std::string::npos ? 1 : 0) << c.name;
    }
}

TEST(TurnOptionsTest, ParsesOnlyObjects) {
    EXPECT_EQ(TurnOptions::parse(""), json::object());
    EXPECT_EQ(TurnOptions::parse("[1,2]"), json::object());
    EXPECT_EQ(TurnOptions::parse("not json"), json::object());
    EXPECT_EQ(TurnOptions::parse(R"({"mode":"fast"})"), json({{"mode", "fast"}}));
    EXPECT_EQ(TurnOptions::attachmentDescriptions(json::parse(R"({"attachments":[{"url":"u"},3]})")), json::array());
    EXPECT_EQ(TurnOptions::attachmentDescriptions(json::parse(R"({"attachments":[{"url":"u"}]})")).size(), 1u);
}

TEST(TurnOptionsTest, TargetedFilesPreamble) {
    struct Case {
        const char* value;
        std::optional<std::string> preamble;
    };
    const Case cases[] = {
        {R"([" a.swift ", "", "b/c.ts"])", "a.swift, b/c.ts"},
        {R"(["", "  ", "\n"])", std::nullopt},
        {R"("a.swift")", std::nullopt},
        {R"(["a", 3])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto value = json::parse(c.value);
        EXPECT_EQ(TurnOptions::targetedFilesPreamble(&value), c.preamble) << c.value;
    }
    EXPECT_EQ(TurnOptions::targetedFilesPreamble(nullptr), std::nullopt);
}

TEST(TurnOptionsTest, ModelOptionsPreferTheFlatKeysAsAGroup) {
    struct Case {
        const char* options;
        const char* result;
    };
    const Case cases[] = {
        {R"({"contextWindow": 200000, "modelOptions": {"effort": "high"}})", R"({"effort": "high"})"},
        {R"({"fastMode": false, "modelOptions": {"effort": "high"}})", R"({"fastMode": false})"},
        {R"({"mode": "plan", "reasoningLevel": "", "contextWindow": "1m"})", R"({"mode": "plan", "contextWindow": "1m"})"},
        {R"({"modelOptions": "high"})", "{}"},
        {"{}", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(TurnOptions::extractModelOptions(json::parse(c.options)), json::parse(c.result)) << c.options;
}

class AgentRunIoTest : public ::testing::Test {
protected:
    std::shared_ptr<AgentRun> makeRun(int stdinFd) {
        AgentRun::Parts parts;
        parts.turnId = "turn-io";
        parts.driver = std::make_shared<turn_tests::ScriptedAgentDriver>(turn_tests::ScriptedAgentDriver::Behaviour{});
        parts.sink = sink;
        if (stdinFd >= 0)
            parts.stdinWriter = AgentStdinWriter::open(io.executor(), stdinFd, [this](const std::string& reason) {
                logger->log("error", "agent", "stdin write failed: " + reason, {{"turnId", "turn-io"}});
            });
        parts.logger = logger;
        return std::make_shared<AgentRun>(std::move(parts));
    }

    // What the pipe gives within the deadline, up to count bytes.
    // Reads until count bytes came, the writer closed, or the deadline passed with nothing more
    // coming: a reading of many megabytes goes on for as long as they keep coming.
    static std::string readUpTo(int fd, std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        std::string bytes;
        auto until = std::chrono::steady_clock::now() + deadline;
        std::vector<char> buffer(1024 * 1024);
        while (bytes.size() < count && std::chrono::steady_clock::now() < until) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            const auto got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0) break;
            bytes.append(buffer.data(), static_cast<std::size_t>(got));
            until = std::chrono::steady_clock::now() + deadline;
        }
        return bytes;
    }

    std::shared_ptr<platform::CapturingSystemLog> capture = std::make_shared<platform::CapturingSystemLog>();
    std::shared_ptr<host::RemoteLogger> logger = std::make_shared<host::RemoteLogger>(capture);
    std::shared_ptr<turn_tests::RecordingSink> sink = std::make_shared<turn_tests::RecordingSink>();
    tamzil::testing::IoThread io;
};

TEST_F(AgentRunIoTest, WritesWithoutStandardInputFailAndLogEachTime) {
    const auto run = makeRun(-1);
    EXPECT_FALSE(run->writeStdin("x\n"));
    EXPECT_FALSE(run->writeJSONLine({{"a", 1}}));
    const auto lines = capture->lines("agent");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_EQ(line, R"([agent] stdin write dropped — no stdin handle {"turnId":"turn-io"})");
}

TEST_F(AgentRunIoTest, WritesJsonLinesAndRefusesWhatCannotBeSerialised) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const auto run = makeRun(fds[1]);
    EXPECT_TRUE(run->writeJSONLine({{"type", "start"}}));
    EXPECT_FALSE(run->writeJSONLine({{"zeta", 1}, {"alpha", "\xFF"}}));
    EXPECT_EQ(readUpTo(fds[0], 17), "{\"type\":\"start\"}\n");
    EXPECT_EQ(capture->lines("agent"),
              std::vector<std::string>{R"([agent] stdin write dropped — JSON serialization failed {"turnId":"turn-io","keys":["alpha","zeta"]})"});
    ::close(fds[0]);
}

TEST_F(AgentRunIoTest, WriteToAClosedPipeFailsWithoutASignal) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    const auto run = makeRun(fds[1]);
    EXPECT_FALSE(run->writeStdin("lost\n"));
    ASSERT_EQ(capture->lines("agent").size(), 1u);
    EXPECT_NE(capture->lines("agent")[0].find("stdin write failed: "), std::string::npos);
}

TEST_F(AgentRunIoTest, WritesPastThePipesSizeReturnAtOnceAndArriveInOrder) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const auto run = makeRun(fds[1]);
    // Nobody reads yet: a blocking write would never return here.
    const std::string first(2 * 1024 * 1024, 'a');
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(run->writeStdin(first));
    EXPECT_TRUE(run->writeStdin("then this\n"));
    run->closeStdin();
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_FALSE(run->writeStdin("after the close\n"));
    const std::string received = readUpTo(fds[0], first.size() + 11);
    EXPECT_EQ(received.size(), first.size() + 10);
    EXPECT_TRUE(received == first + "then this\n");
    // Closed once all of it had gone.
    char more = 0;
    EXPECT_EQ(::read(fds[0], &more, 1), 0);
    ::close(fds[0]);
    EXPECT_EQ(capture->lines("agent"), std::vector<std::string>{R"([agent] stdin write dropped — no stdin handle {"turnId":"turn-io"})"});
}

TEST_F(AgentRunIoTest, AReaderThatGoesWithBytesQueuedFailsTheLaterWritesWithOneLine) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const auto run = makeRun(fds[1]);
    EXPECT_TRUE(run->writeStdin(std::string(1024 * 1024, 'q')));
    ::close(fds[0]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (capture->lines("agent").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(capture->lines("agent").size(), 1u);
    EXPECT_NE(capture->lines("agent")[0].find("stdin write failed: Broken pipe"), std::string::npos) << capture->lines("agent")[0];
    EXPECT_FALSE(run->writeStdin("late\n"));
    EXPECT_EQ(capture->lines("agent").size(), 2u);
}

TEST_F(AgentRunIoTest, AnOutputLinePastTheLimitIsDroppedWithOneLineAndTheTurnGoesOn) {
    const auto run = makeRun(-1);
    const std::string chunk(64 * 1024, 'z');
    for (std::size_t fed = 0; fed <= AgentLineSplitter::defaultLineLimit + chunk.size(); fed += chunk.size()) run->handleStdoutChunk(chunk);
    run->handleStdoutChunk("still the long line\n{\"kind\":\"after\"}\n");
    EXPECT_EQ(sink->events(), std::vector<std::string>{R"({"kind":"after"})"});
    EXPECT_EQ(capture->lines("agent"),
              std::vector<std::string>{std::string("[agent] ") + AgentRun::overlongLineText + R"( {"turnId":"turn-io"})"});
}

TEST_F(AgentRunIoTest, FirstNonEmptySessionIdWins) {
    struct Case {
        std::vector<std::string> events;
        std::string sessionId;
    };
    const std::vector<Case> cases = {
        {{R"({"sessionId":"","session_id":"snake"})"}, ""},
        {{R"({"session_id":"snake"})"}, "snake"},
        {{R"({"sessionId":"first"})", R"({"sessionId":"second"})"}, "first"},
        {{"not json sessionId", R"({"sessionId":5})", R"({"sessionId":"late"})"}, "late"},
    };
    for (const auto& c : cases) {
        const auto run = makeRun(-1);
        for (const auto& event : c.events) run->emitEvent(event);
        EXPECT_EQ(run->sessionId(), c.sessionId) << c.events.front();
    }
    // Every event reaches the sink unchanged, JSON or not.
    EXPECT_EQ(sink->events().size(), 7u);
    EXPECT_EQ(sink->events()[4], "not json sessionId");
}

TEST_F(AgentRunIoTest, StandardErrorKeepsItsEndAndLogsSidecarLines) {
    const auto run = makeRun(-1);
    std::string text;
    for (int line = 1; line <= 20; ++line) text += "line " + std::to_string(line) + "\n";
    AgentRun::handleStderrChunk(run, text, logger);
    AgentRun::handleStderrChunk(run, "[claude-sidecar] ready\nplain\n", logger);
    EXPECT_EQ(run->stderrTail(), "line 15\nline 16\nline 17\nline 18\nline 19\nline 20\n[claude-sidecar] ready\nplain");
    EXPECT_EQ(capture->lines("agent"), std::vector<std::string>{R"([agent] [claude-sidecar] ready {"turnId":"turn-io"})"});

    AgentRun::handleStderrChunk(run, std::string(AgentRun::stderrKept, 'x') + "\nend\n", logger);
    EXPECT_EQ(run->stderrTail(), std::string(AgentRun::stderrKept - 5, 'x') + "\nend");

    // A run that is gone still has its sidecar lines logged, without a turn id.
    AgentRun::handleStderrChunk(std::weak_ptr<AgentRun>(), "[copilot-sidecar] bye\n", logger);
    EXPECT_EQ(capture->lines("agent").back(), R"([agent] [copilot-sidecar] bye {"turnId":""})");
}

TEST_F(AgentRunIoTest, WritesPastTheInputBoundAreRefusedUntilTheAgentReads) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // A wider pipe only makes the reading at the end quicker.
    ::fcntl(fds[1], F_SETPIPE_SZ, 1024 * 1024);
    const auto run = makeRun(fds[1]);
    // Steers of a mebibyte each to an agent that does not read: more than the bound in all.
    const std::string piece = std::string(1024 * 1024, 's') + "\n";
    constexpr int pieces = 100;
    int accepted = 0;
    for (int index = 0; index < pieces; ++index)
        if (run->writeStdin(piece)) ++accepted;
    EXPECT_LT(run->queuedStdinBytes(), AgentStdinWriter::queuedLimit + piece.size());
    EXPECT_GE(accepted, 64);
    ASSERT_LT(accepted, pieces);
    const auto lines = capture->lines("agent");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(pieces - accepted));
    EXPECT_EQ(lines.front(), std::string("[agent] stdin write failed: ") + AgentStdinWriter::backlogReason + R"( {"turnId":"turn-io"})");

    // What was taken arrives whole and in order; once it has been read, writes go through again.
    const std::size_t taken = static_cast<std::size_t>(accepted) * piece.size();
    const std::string received = readUpTo(fds[0], taken, std::chrono::seconds(30));
    ASSERT_EQ(received.size(), taken);
    EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), accepted);
    EXPECT_EQ(received.find_first_not_of("s\n"), std::string::npos);
    EXPECT_TRUE(run->writeStdin("after\n"));
    EXPECT_EQ(readUpTo(fds[0], 6), "after\n");
    ::close(fds[0]);
}

// Small writes weigh more than their bytes while they wait: counted by bytes alone, an agent
// that does not read would make the host hold several times the bound for it.
TEST_F(AgentRunIoTest, ManySmallWritesToAnAgentThatDoesNotReadStayNearTheInputBound) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const auto run = makeRun(fds[1]);
    const std::string piece = "0123456789abcde\n";
    constexpr std::size_t mostWrites = 8 * 1024 * 1024;
    static_assert(mostWrites * 16 > AgentStdinWriter::queuedLimit);
    const std::size_t before = tamzil::testing::liveHeapBytes();
    std::size_t accepted = 0;
    while (accepted < mostWrites && run->writeStdin(piece)) ++accepted;
    const std::size_t after = tamzil::testing::liveHeapBytes();
    const std::size_t grown = after > before ? after - before : 0;
    ASSERT_LT(accepted, mostWrites) << "no write was refused";
    EXPECT_LT(grown, AgentStdinWriter::queuedLimit + 8 * 1024 * 1024) << "the heap grew by " << grown << " for " << accepted << " writes";
    EXPECT_EQ(capture->lines("agent").front(),
              std::string("[agent] stdin write failed: ") + AgentStdinWriter::backlogReason + R"( {"turnId":"turn-io"})");

    // What was taken arrives whole.
    const std::size_t taken = accepted * piece.size();
    EXPECT_EQ(readUpTo(fds[0], taken).size(), taken);
    ::close(fds[0]);
}

}  // namespace
}  // namespace tamzil::agents
