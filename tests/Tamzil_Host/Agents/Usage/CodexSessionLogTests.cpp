// The Codex record rebuilt from crafted session logs, and the backward line reader under them.
#include "Tamzil_Host/Agents/Usage/BackwardLineReader.hpp"
#include "Tamzil_Host/Agents/Usage/CodexSessionLogs.hpp"
#include "Tamzil_Host/Agents/Usage/UsageRecords.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tamzil::agents {
namespace {

using testing::TemporaryDirectory;
using Clock = std::chrono::system_clock;

void writeLog(const std::filesystem::path& path, const std::string& text, std::int64_t mtimeSeconds) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    const auto at = Clock::time_point(std::chrono::seconds(mtimeSeconds));
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(at));
}

std::string snapshotLine(const std::string& rateLimits, const std::string& timestamp = "2025-06-01T12:00:00.250Z") {
    std::string line = "{";
    if (!timestamp.empty()) line += "\"timestamp\":\"" + timestamp + "\",";
    return line + "\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"rate_limits\":" + rateLimits + "}}\n";
}

const std::string plainLine = "{\"type\":\"response_item\",\"payload\":{\"text\":\"hello\"}}\n";

TEST(CodexSessionLogTest, NoCodexFolderGivesTheUnavailableRecord) {
    TemporaryDirectory home;
    const auto record = CodexSessionLogs(home.path()).usageFromSessionLogs();
    EXPECT_FALSE(record.available());
    EXPECT_EQ(record.agent_id(), "codex");
    EXPECT_EQ(record.detail(), "codex app-server unavailable and no windowed rate_limits in ~/.codex session logs");
    EXPECT_EQ(record.windows_size(), 0);
    EXPECT_EQ(record.captured_at_ms(), 0);
}

TEST(CodexSessionLogTest, TheNewestFileOfBothRootsIsReadFirstAndItsLastQualifyingLineWins) {
    TemporaryDirectory home;
    const auto codex = home.path() / ".codex";
    writeLog(codex / "sessions/2025/06/01/old.jsonl", snapshotLine(R"({"primary":{"used_percent":1}})"), 1000);
    writeLog(codex / "archived_sessions/newer.jsonl",
             snapshotLine(R"({"plan_type":"first","primary":{"used_percent":10}})") +
                 snapshotLine(R"({"plan_type":"PlUs","rate_limit_reached_type":"primary","primary":{"used_percent":42.5,"window_minutes":300,"resets_at":1750000000},"secondary":{"used_percent":7,"window_minutes":10080}})") +
                 snapshotLine(R"({"primary":"not an object","credits":{}})") + plainLine + plainLine,
             2000);
    writeLog(codex / "sessions/ignored.json", snapshotLine(R"({"primary":{"used_percent":99}})"), 3000);

    const auto record = CodexSessionLogs(home.path()).usageFromSessionLogs();
    ASSERT_TRUE(record.available());
    EXPECT_EQ(record.detail(), "reconstructed from local Codex session logs, not official account billing");
    EXPECT_EQ(record.plan(), "PlUs");
    EXPECT_EQ(record.rate_limit_reached(), "primary");
    EXPECT_EQ(record.captured_at_ms(), 1748779200250);
    ASSERT_EQ(record.windows_size(), 2);
    EXPECT_EQ(record.windows(0).id(), "primary");
    EXPECT_EQ(record.windows(0).label(), "5h");
    EXPECT_DOUBLE_EQ(record.windows(0).used_percent(), 42.5);
    EXPECT_EQ(record.windows(0).window_minutes(), 300);
    EXPECT_EQ(record.windows(0).resets_at(), 1750000000);
    EXPECT_EQ(record.windows(1).id(), "secondary");
    EXPECT_EQ(record.windows(1).label(), "Weekly");
    EXPECT_EQ(record.windows(1).resets_at(), 0);
    EXPECT_TRUE(record.windows(1).severity().empty());
}

TEST(CodexSessionLogTest, AFileWithoutAQualifyingLineHandsTheSearchToOlderFiles) {
    TemporaryDirectory home;
    const auto sessions = home.path() / ".codex/sessions";
    writeLog(sessions / "older.jsonl", snapshotLine(R"({"secondary":{"used_percent":3,"window_minutes":4320}})", ""), 1'700'000'000);
    writeLog(sessions / "newest.jsonl", snapshotLine(R"({"credits":{"balance":1}})") + "{not json rate_limits\n" + plainLine,
             1'800'000'000);

    const auto record = CodexSessionLogs(home.path()).usageFromSessionLogs();
    ASSERT_TRUE(record.available());
    // Without a timestamp the line takes its file's modification time.
    EXPECT_EQ(record.captured_at_ms(), 1'700'000'000'000);
    ASSERT_EQ(record.windows_size(), 1);
    EXPECT_EQ(record.windows(0).id(), "secondary");
    EXPECT_EQ(record.windows(0).label(), "3d");
}

TEST(CodexSessionLogTest, BytesThatAreNotUtf8EarlierInAFileDoNotHideItsLastSnapshot) {
    TemporaryDirectory home;
    writeLog(home.path() / ".codex/sessions/mixed.jsonl",
             std::string("{\"payload\":\"\xff\xfe rate_limits\"}\n") + snapshotLine(R"({"primary":{"used_percent":5}})") +
                 std::string("\xc3\x28 trailing bytes rate_limits\n"),
             1000);
    const auto record = CodexSessionLogs(home.path()).usageFromSessionLogs();
    ASSERT_TRUE(record.available());
    EXPECT_DOUBLE_EQ(record.windows(0).used_percent(), 5);
}

TEST(CodexSessionLogTest, WindowLabelsFollowTheWindowLength) {
    struct Case {
        const char* key;
        std::int64_t minutes;
        const char* label;
    };
    const Case cases[] = {{"primary", 10080, "Weekly"}, {"primary", 300, "5h"},   {"primary", 1440, "1d"},
                          {"primary", 4320, "3d"},      {"primary", 120, "2h"},   {"primary", 90, "1h"},
                          {"primary", 600, "10h"},      {"primary", 0, "5h"},     {"secondary", 0, "Weekly"},
                          {"secondary", 2880, "2d"}};
    for (const auto& c : cases) {
        CodexSessionLogs::Snapshot snapshot{0, nlohmann::json::object()};
        snapshot.rateLimits[c.key] = {{"window_minutes", c.minutes}};
        const auto record = CodexSessionLogs::reconstructedRecord(snapshot);
        ASSERT_EQ(record.windows_size(), 1);
        EXPECT_EQ(record.windows(0).label(), c.label) << c.key << " " << c.minutes;
        EXPECT_EQ(record.windows(0).window_minutes(), c.minutes);
    }
}

TEST(CodexSessionLogTest, MembersOfTheWrongTypeCountAsAbsent) {
    CodexSessionLogs::Snapshot snapshot{5000,
                                        nlohmann::json::parse(R"({"plan_type":7,"primary":{"used_percent":"9","window_minutes":"300","resets_at":"1"}})")};
    const auto record = CodexSessionLogs::reconstructedRecord(snapshot);
    EXPECT_EQ(record.plan(), "");
    EXPECT_EQ(record.captured_at_ms(), 5000);
    ASSERT_EQ(record.windows_size(), 1);
    EXPECT_EQ(record.windows(0).used_percent(), 0);
    EXPECT_EQ(record.windows(0).window_minutes(), 0);
    EXPECT_EQ(record.windows(0).resets_at(), 0);
    EXPECT_EQ(record.windows(0).label(), "5h");
}

std::vector<std::string> linesBackward(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    auto reader = BackwardLineReader::open(path);
    if (!reader) return lines;
    while (auto line = reader->previousLine()) lines.push_back(*line);
    return lines;
}

TEST(BackwardLineReaderTest, LinesComeLastToFirstAcrossChunksWithEmptyAndOverlongLinesPassedOver) {
    TemporaryDirectory folder;
    const std::string spanning(BackwardLineReader::chunkBytes + 10, 's');
    const std::string overlong(BackwardLineReader::maxLineBytes + 1, 'o');
    struct Case {
        std::string text;
        std::vector<std::string> backward;
    };
    const Case cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\ntwo\n", {"two", "one"}},
        {"\n\none\n\n\ntwo", {"two", "one"}},
        {"first\n" + spanning + "\nlast\n", {"last", spanning, "first"}},
        {"first\n" + overlong + "\nlast", {"last", "first"}},
        {overlong + "\nlast\n", {"last"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto path = folder.path() / ("case" + std::to_string(index++));
        std::ofstream(path, std::ios::binary) << c.text;
        EXPECT_EQ(linesBackward(path), c.backward) << "case " << index - 1;
    }
}

TEST(BackwardLineReaderTest, OnlyRegularFilesOpenAndLinksAreNotFollowed) {
    TemporaryDirectory folder;
    std::ofstream(folder.path() / "real.jsonl") << "x\n";
    std::filesystem::create_symlink(folder.path() / "real.jsonl", folder.path() / "link.jsonl");
    EXPECT_TRUE(BackwardLineReader::open(folder.path() / "real.jsonl"));
    EXPECT_FALSE(BackwardLineReader::open(folder.path() / "link.jsonl"));
    EXPECT_FALSE(BackwardLineReader::open(folder.path()));
    EXPECT_FALSE(BackwardLineReader::open(folder.path() / "missing.jsonl"));
}

}  // namespace
}  // namespace tamzil::agents
