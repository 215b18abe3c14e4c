// Scans of a temporary HOME with Claude Code and Codex transcripts: windows, deduplication, roots, the parse cache.
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Transcripts/TranscriptDiscovery.hpp"
#include "Tamzil_Host/Transcripts/TranscriptParseOperations.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageScanner.hpp"
#include "tests/Tamzil_Host/Transcripts/TranscriptFixtures.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamzil::transcripts {
namespace {

using nlohmann::json;
using testing::ClaudeTurn;

class TranscriptScanTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory home;
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{systemLog};
    std::filesystem::path claudeRoot = home.path() / ".claude" / "projects";
    std::filesystem::path codexRoot = home.path() / ".codex" / "sessions";
    std::filesystem::path cacheFolder = home.path() / ".cache" / "tamzil-host" / "app.tamzil" / "transcript-usage";
    TranscriptPricingTable pricing{{{{"claude-sonnet-4", {3e-6, 15e-6, 0.3e-6, 3.75e-6}}}, TranscriptPricingStatus::fresh, 7}};
    // 2024-03-09 to 2024-03-11 in New York: the middle day lasts 23 hours.
    TranscriptUsageWindow window = validateWindow("2024-03-09", "2024-03-11", "America/New_York", 1718000000000);

    TranscriptUsageScanner::Options options() const {
        TranscriptUsageScanner::Options o;
        o.home = home.path();
        o.cacheFolder = cacheFolder;
        o.parseWidth = 2;
        return o;
    }

    static std::int64_t tokensOf(const TranscriptScanResult& result, const std::string& day, TranscriptUsageProvider provider) {
        std::int64_t records = 0;
        for (const auto& bucket : result.tokenBuckets)
            if (bucket.day == day && bucket.provider == provider) records += bucket.records;
        return records;
    }

    void writeCorpus() {
        // Local midnight of March 11 in New York is 04:00Z (EDT); a fixed 24-hour day would end at 05:00Z.
        testing::writeLines(claudeRoot / "-work-app" / "a.jsonl",
                            {testing::claudeAssistantLine({"2024-03-10T05:30:00Z", "claude-sonnet-4", "m1", "r1", "s1"}),
                             testing::claudeAssistantLine({"2024-03-11T03:30:00Z", "claude-sonnet-4", "m2", "r2", "s1"}),
                             testing::claudeAssistantLine({"2024-03-11T04:30:00Z", "claude-sonnet-4", "m3", "r3", "s1"}),
                             testing::claudeAssistantLine({"2024-01-01T00:00:00Z", "claude-sonnet-4", "old", "r", "s1"}),
                             testing::claudeToolUseLine("2024-03-10T05:31:00Z", "call-1", "Bash", "s1"),
                             testing::claudeToolResultLine("2024-03-10T05:32:00Z", "call-1", nullptr, false, "s1"),
                             "{\"type\":\"assistant\",\"usage\": broken"});
        // The same message written again by a resumed session in another file.
        testing::writeLines(claudeRoot / "-work-app" / "b.jsonl",
                            {testing::claudeAssistantLine({"2024-03-10T05:30:00Z", "claude-sonnet-4", "m1", "r1", "s2"}),
                             testing::claudeAssistantLine({"2024-03-10T06:00:00Z", "claude-sonnet-4", "m4", "r4", "s2"})});
        testing::writeLines(codexRoot / "2024" / "03" / "10" / "rollout-1.jsonl",
                            {testing::codexSessionMeta("2024-03-10T12:00:00Z", "codex-session"),
                             testing::codexTurnContext("2024-03-10T12:00:00Z", "gpt-5"),
                             testing::codexTokenCount("2024-03-10T12:00:01Z", 1000, 200, 50, 10),
                             testing::codexTokenCount("2024-03-10T12:00:02Z", 1000, 200, 50, 10),
                             testing::codexItem("2024-03-10T12:00:03Z", {{"type", "local_shell_call"}, {"call_id", "x"}, {"status", "completed"}})});
    }
};

TEST_F(TranscriptScanTest, DaysAcrossTheClockChangeDuplicatesAndDiagnostics) {
    writeCorpus();
    TranscriptUsageScanner scanner(options(), logger);
    const auto result = scanner.scan(window, pricing, true);

    EXPECT_EQ(tokensOf(result, "2024-03-10", TranscriptUsageProvider::claude), 3);  // m1, m2 (23:30 EDT), m4
    EXPECT_EQ(tokensOf(result, "2024-03-11", TranscriptUsageProvider::claude), 1);  // m3 (00:30 EDT)
    EXPECT_EQ(tokensOf(result, "2024-03-10", TranscriptUsageProvider::codex), 1);
    EXPECT_EQ(result.duplicateRecordsDropped, 1);
    EXPECT_EQ(result.outOfWindowRecords, 1);
    EXPECT_EQ(result.knownModels, 1);
    EXPECT_EQ(result.pricingFetchedAtMs, 7);
    ASSERT_EQ(result.sources.size(), 2u);
    const auto& claude = result.sources[0];
    EXPECT_EQ(claude.status, TranscriptSourceStatus::ok);
    EXPECT_EQ(claude.discoveredFiles, 2);
    EXPECT_EQ(claude.parsedFiles, 2);
    EXPECT_EQ(claude.malformedRecords, 1);
    EXPECT_EQ(claude.distinctSessions, 2);
    EXPECT_EQ(claude.tokenCoverage, TranscriptCoverage::complete);
    EXPECT_EQ(claude.toolCoverage, TranscriptCoverage::partial);  // the malformed line is an activity issue too
    EXPECT_EQ(result.sources[1].toolCoverage, TranscriptCoverage::complete);
    ASSERT_FALSE(result.toolBuckets.empty());
    EXPECT_EQ(result.toolBuckets[0].tool, "shell");
    const auto& bucket = result.tokenBuckets[0];
    EXPECT_EQ(bucket.costStatus, TranscriptCostStatus::modelPriced);
    EXPECT_GT(bucket.apiEquivalentCostUSDMicros, 0);
}

TEST_F(TranscriptScanTest, MissingAndUnreadableRoots) {
    TranscriptUsageScanner scanner(options(), logger);
    auto result = scanner.scan(window, pricing, false);
    EXPECT_EQ(result.sources[0].status, TranscriptSourceStatus::missing);
    EXPECT_EQ(result.sources[1].status, TranscriptSourceStatus::missing);
    EXPECT_EQ(result.tokenCoverage, TranscriptCoverage::complete);
    EXPECT_EQ(result.toolCoverage, TranscriptCoverage::notRequested);
    EXPECT_FALSE(std::filesystem::exists(cacheFolder / "transcripts.json"));

    // A root that is a link to a readable folder, and a root that is a plain file.
    testing::writeLines(home.path() / "elsewhere" / "x.jsonl", {testing::claudeAssistantLine({"2024-03-10T12:00:00Z"})});
    std::filesystem::create_directories(claudeRoot.parent_path());
    std::filesystem::create_directory_symlink(home.path() / "elsewhere", claudeRoot);
    testing::writeLines(codexRoot, {"not a folder"});
    result = scanner.scan(window, pricing, true);
    EXPECT_EQ(result.sources[0].status, TranscriptSourceStatus::unreadable);
    EXPECT_EQ(result.sources[1].status, TranscriptSourceStatus::unreadable);
    EXPECT_EQ(result.sources[0].tokenCoverage, TranscriptCoverage::partial);
    EXPECT_EQ(result.codeChangeCoverage, TranscriptCoverage::partial);
    EXPECT_TRUE(result.tokenBuckets.empty());
}

TEST_F(TranscriptScanTest, DiscoveryRules) {
    const std::int64_t cutoff = 1710064800000;  // 2024-03-10T10:00:00Z
    auto touch = [](const std::filesystem::path& file, std::int64_t ms) {
        testing::writeLines(file, {"{}"});
        const timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    touch(claudeRoot / "at-cutoff.jsonl", cutoff);
    touch(claudeRoot / "before.jsonl", cutoff - 1);
    touch(claudeRoot / "CAPS.JSONL", cutoff);
    touch(claudeRoot / "x.jsonl.bak", cutoff);
    touch(claudeRoot / ".hidden" / "deep.jsonl", cutoff);
    std::filesystem::create_directories(home.path() / "other");
    touch(home.path() / "other" / "linked.jsonl", cutoff);
    std::filesystem::create_symlink(home.path() / "other" / "linked.jsonl", claudeRoot / "link.jsonl");
    std::filesystem::create_directory_symlink(home.path() / "other", claudeRoot / "linked-folder");

    const auto found = discoverTranscripts({{TranscriptUsageProvider::claude, claudeRoot}, {TranscriptUsageProvider::codex, codexRoot}}, cutoff);
    const auto& claude = found.at(TranscriptUsageProvider::claude);
    EXPECT_EQ(claude.status, TranscriptSourceStatus::ok);
    ASSERT_EQ(claude.files.size(), 2u);
    EXPECT_EQ(claude.files[0].path, (claudeRoot / ".hidden" / "deep.jsonl").string());
    EXPECT_EQ(claude.files[1].path, (claudeRoot / "at-cutoff.jsonl").string());
    EXPECT_EQ(claude.files[1].modificationTimeMs, cutoff);
    EXPECT_EQ(found.at(TranscriptUsageProvider::codex).status, TranscriptSourceStatus::missing);
}

TEST_F(TranscriptScanTest, TheParseCacheIsReusedAndOnlyTheAppendedFileParsedAgain) {
    writeCorpus();
    {
        TranscriptUsageScanner scanner(options(), logger);
        const auto first = scanner.scan(window, pricing, false);
        EXPECT_EQ(first.sources[0].parsedFiles, 2);
        ASSERT_TRUE(std::filesystem::exists(cacheFolder / "transcripts.json"));
        const json base = json::parse(std::ifstream(cacheFolder / "transcripts.json"));
        EXPECT_EQ(base["v"], 2);
        EXPECT_EQ(base["f"].size(), 3u);
        EXPECT_EQ(json::parse(std::ifstream(cacheFolder / "transcripts-delta.json"))["f"].size(), 0u);

        const auto again = scanner.scan(window, pricing, false);
        EXPECT_EQ(again.sources[0].parsedFiles, 0);
        EXPECT_EQ(again.sources[0].cacheHitFiles, 2);
        EXPECT_EQ(again.sources[0].parsedBytes, 0);
        EXPECT_EQ(again.tokenBuckets, first.tokenBuckets);
    }
    // A new scanner loads the files; only the grown transcript is read again, and goes to the delta file.
    testing::appendLines(claudeRoot / "-work-app" / "b.jsonl",
                         {testing::claudeAssistantLine({"2024-03-10T07:00:00Z", "claude-sonnet-4", "m5", "r5", "s2"})});
    TranscriptUsageScanner scanner(options(), logger);
    EXPECT_EQ(scanner.cache().files().size(), 3u);
    const auto third = scanner.scan(window, pricing, false);
    EXPECT_EQ(third.sources[0].parsedFiles, 1);
    EXPECT_EQ(third.sources[0].cacheHitFiles, 1);
    EXPECT_EQ(third.sources[1].cacheHitFiles, 1);
    EXPECT_EQ(tokensOf(third, "2024-03-10", TranscriptUsageProvider::claude), 4);
    const json delta = json::parse(std::ifstream(cacheFolder / "transcripts-delta.json"));
    EXPECT_EQ(delta["f"].size(), 1u);
    EXPECT_TRUE(delta["f"].contains((claudeRoot / "-work-app" / "b.jsonl").string()));
    EXPECT_EQ(scanner.cache().deltaPaths().size(), 1u);

    // Asking for activity parses the files again: their entries were made without it.
    const auto withActivity = scanner.scan(window, pricing, true);
    EXPECT_EQ(withActivity.sources[0].parsedFiles, 2);
}

TEST_F(TranscriptScanTest, CacheFilesWithBadValuesAreIgnoredWholeOrByEntry) {
    std::filesystem::create_directories(cacheFolder);
    auto entry = [](json records) {
        return json{{"s", 1}, {"m", 1}, {"p", "claude"}, {"r", records}, {"t", json::array()}, {"c", json::array()},
                    {"x", 0}, {"i", 0}, {"y", false}, {"a", 1}};
    };
    json base{{"v", 2}, {"m", {"model"}}, {"s", {"", "session"}}, {"t", json::array()},
              {"f", {{"/good", entry({{1, 0, 0, 1, 1, 1, 2, 1, std::string(2049, 'k'), 0}})},
                     {"/no-session", entry({{1, 0, 0, 1, 1, 1, 1, 1, "", nullptr}})},
                     {"/bad-model", entry({{1, 1, 0, 1, 1, 1, 1, 1, nullptr, nullptr}})},
                     {"/bad-reasoning", entry({{1, 0, 0, 1, 1, 1, 1, 2, nullptr, nullptr}})},
                     {"/bad-key", entry({{1, 0, 0, 1, 1, 1, 1, 1, std::string(2050, 'k'), nullptr}})}}}};
    std::ofstream(cacheFolder / "transcripts.json") << base.dump();
    auto files = TranscriptParseCache::readFile(cacheFolder / "transcripts.json");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_FALSE(files.at("/no-session").records[0].sessionKey);
    EXPECT_EQ(files.at("/no-session").records[0].dedupeIdentity->value(), "");
    base["v"] = 1;
    std::ofstream(cacheFolder / "transcripts.json") << base.dump();
    EXPECT_TRUE(TranscriptParseCache::readFile(cacheFolder / "transcripts.json").empty());
    base["v"] = 2;
    base["m"] = {""};
    std::ofstream(cacheFolder / "transcripts.json") << base.dump();
    EXPECT_TRUE(TranscriptParseCache::readFile(cacheFolder / "transcripts.json").empty());
}

// Lines dated before 1970 have negative times; their file's entry loads like any other.
TEST_F(TranscriptScanTest, EntriesWithTimesBefore1970Load) {
    std::filesystem::create_directories(cacheFolder);
    const json entry{{"s", 1}, {"m", 1}, {"p", "claude"}, {"r", {{-86'400'000, 0, 0, 1, 1, 1, 1, 1, nullptr, nullptr}}},
                     {"t", {{-1, 0, 0, 0}}}, {"c", {{-1, 0, 1, 1, true}}}, {"x", 0}, {"i", 0}, {"y", true}, {"a", 1}};
    const json base{{"v", 2}, {"m", {"model"}}, {"s", {"session"}}, {"t", {"bash"}}, {"f", {{"/old", entry}}}};
    std::ofstream(cacheFolder / "transcripts.json") << base.dump();
    const auto files = TranscriptParseCache::readFile(cacheFolder / "transcripts.json");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.at("/old").records.at(0).timestampMs, -86'400'000);
    EXPECT_EQ(files.at("/old").toolRecords.at(0).timestampMs, -1);
    EXPECT_EQ(files.at("/old").codeChangeRecords.at(0).timestampMs, -1);
}

// A tool call made before any model was named, and a tool name past the table's bound: only their
// own transcripts are left out of the cache, and a new scanner reuses the rest.
TEST_F(TranscriptScanTest, OddActivityRecordsKeepOnlyTheirOwnFilesOutOfTheCache) {
    writeCorpus();
    testing::writeLines(claudeRoot / "-work-app" / "no-model.jsonl",
                        {testing::claudeToolUseLine("2024-03-10T05:31:00Z", "call-1", "Bash", "s3", ""),
                         testing::claudeToolResultLine("2024-03-10T05:32:00Z", "call-1", nullptr, false, "s3")});
    testing::writeLines(claudeRoot / "-work-app" / "long-tool.jsonl",
                        {testing::claudeToolUseLine("2024-03-10T05:31:00Z", "call-2", std::string(513, 't'), "s4"),
                         testing::claudeToolResultLine("2024-03-10T05:32:00Z", "call-2", nullptr, false, "s4")});
    {
        TranscriptUsageScanner scanner(options(), logger);
        EXPECT_EQ(scanner.scan(window, pricing, true).sources[0].parsedFiles, 4);
        const json base = json::parse(std::ifstream(cacheFolder / "transcripts.json"));
        EXPECT_EQ(base["f"].size(), 3u);
        EXPECT_FALSE(base["f"].contains((claudeRoot / "-work-app" / "no-model.jsonl").string()));
        EXPECT_EQ(base["t"], json({"shell"}));
    }
    TranscriptUsageScanner scanner(options(), logger);
    EXPECT_EQ(scanner.cache().files().size(), 3u);
    const auto again = scanner.scan(window, pricing, true);
    EXPECT_EQ(again.sources[0].parsedFiles, 2);
    EXPECT_EQ(again.sources[0].cacheHitFiles, 2);
}

// A file whose tables hold such texts (as earlier writers left them) loses only the entries
// that use them; so does an entry with a value of the wrong type.
TEST_F(TranscriptScanTest, ACacheFileLosesOnlyTheEntriesThatDoNotLoad) {
    std::filesystem::create_directories(cacheFolder);
    auto entry = [](json tools, json changes) {
        return json{{"s", 1}, {"m", 1}, {"p", "claude"}, {"r", {{1, 0, 0, 1, 1, 1, 1, 1, nullptr, nullptr}}}, {"t", tools},
                    {"c", changes}, {"x", 0}, {"i", 0}, {"y", true}, {"a", 1}};
    };
    json entries{{"/good", entry({{1, 0, 0, 0}}, {{1, 0, 1, 1, true}})},
                 {"/empty-model-tool", entry({{1, 1, 0, 0}}, json::array())},
                 {"/empty-model-change", entry(json::array(), {{1, 1, 1, 1, true}})},
                 {"/long-model", entry({{1, 2, 0, 0}}, json::array())},
                 {"/long-tool", entry({{1, 0, 1, 0}}, json::array())},
                 {"/wrong-type", entry({{1, 0, "0", 0}}, json::array())}};
    entries["/missing-key"] = entry(json::array(), json::array());
    entries["/missing-key"].erase("y");
    const json base{{"v", 2}, {"m", {"model", "", std::string(513, 'm')}}, {"s", {"session"}}, {"t", {"bash", std::string(513, 't')}},
                    {"f", entries}};
    std::ofstream(cacheFolder / "transcripts.json") << base.dump();
    const auto files = TranscriptParseCache::readFile(cacheFolder / "transcripts.json");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.at("/good").toolRecords.at(0).toolKey.value(), "bash");
    EXPECT_EQ(files.at("/good").codeChangeRecords.at(0).modelKey.value(), "model");
}

bool sameEntry(const TranscriptCachedFile& a, const TranscriptCachedFile& b) {
    return a.size == b.size && a.modificationTimeMs == b.modificationTimeMs && a.provider == b.provider && a.records == b.records &&
           a.toolRecords == b.toolRecords && a.codeChangeRecords == b.codeChangeRecords && a.malformedRecords == b.malformedRecords &&
           a.activityIssues == b.activityIssues && a.activityParsed == b.activityParsed && a.lastAccessMs == b.lastAccessMs;
}

TEST_F(TranscriptScanTest, ACacheReadsBackAsItWasWritten) {
    const TranscriptPrehashedText sonnet("claude-sonnet-4"), opus("claude-opus-4"), gpt("gpt-5"), bash("Bash"), edit("Edit");
    TranscriptCachedFile claude{123'456, 1'718'000'000'123, TranscriptUsageProvider::claude, {}, {}, {}, 2, 1, true, 1'718'000'000'999, {}};
    claude.records.push_back({TranscriptUsageProvider::claude, 1'718'000'000'000, sonnet, TranscriptPrehashedText("s-1"),
                              {100, 1000, 50, 20, 0}, 0.25, TranscriptPrehashedText("msg_01:req_01")});
    claude.records.push_back({TranscriptUsageProvider::claude, -86'400'000, opus, std::nullopt, {0, 0, 0, 7, 7}, std::nullopt, std::nullopt});
    claude.records.push_back({TranscriptUsageProvider::claude, 1'717'999'000'000, sonnet, TranscriptPrehashedText("s-\"2\"\\\n\xc3\xa9"),
                              {INT64_MAX, 0, 0, 0, 0}, 1e-9, TranscriptPrehashedText("")});
    claude.toolRecords = {{TranscriptUsageProvider::claude, 1'718'000'000'500, sonnet, bash, TranscriptToolOutcome::denied},
                          {TranscriptUsageProvider::claude, 1'718'000'000'400, opus, edit, TranscriptToolOutcome::incomplete}};
    claude.codeChangeRecords = {{TranscriptUsageProvider::claude, 1'718'000'000'600, opus, 12, 3, true},
                                {TranscriptUsageProvider::claude, 1'718'000'000'700, sonnet, 0, 0, false}};
    TranscriptCachedFile codex{9, 0, TranscriptUsageProvider::codex, {}, {}, {}, 0, 0, false, 5, {}};
    codex.records.push_back({TranscriptUsageProvider::codex, 1'718'000'000'000, gpt, TranscriptPrehashedText("rollout"), {1, 2, 0, 3, 1},
                             std::nullopt, std::nullopt});
    const TranscriptCachedFiles written{{"/home/u/.claude/projects/p/a.jsonl", claude},
                                        {"/home/u/.codex/sessions/\"quoted\" \xc3\xa9.jsonl", codex},
                                        {"/empty.jsonl", TranscriptCachedFile{}}};
    {
        TranscriptParseCache cache(cacheFolder, logger);
        cache.files() = written;
        cache.persist({});
    }
    TranscriptParseCache cache(cacheFolder, logger);
    ASSERT_EQ(cache.files().size(), written.size());
    for (const auto& [path, entry] : written) {
        ASSERT_TRUE(cache.files().count(path)) << path;
        EXPECT_TRUE(sameEntry(cache.files().at(path), entry)) << path;
    }
}

// Files that earlier writers, a crash or a hand left behind load as they always did: a file that
// is not the cache's JSON loads nothing, an entry that is not right is left out by itself.
TEST_F(TranscriptScanTest, OddCacheFilesLoadWhatTheyAlwaysLoaded) {
    const std::string a = R"({"a":1,"c":[[5,0,1,2,true]],"i":0,"m":3,"p":"claude","r":[[10,0,1,1,2,3,4,0,"d1",0.5]],"s":100,"t":[[10,0,0,1]],"x":0,"y":true})";
    const std::string b = R"({"a":1,"c":[],"i":0,"m":3,"p":"codex","r":[],"s":7,"t":[],"x":2,"y":false})";
    // Run once as is, once after many good entries, so that the entries are read on several
    // threads, and once with a file large enough to be cut into documents read at once.
    for (const int padding : {0, 100, 4000}) {
        std::string pads;
        std::set<std::string> padPaths;
        for (int i = 0; i < padding; ++i) {
            pads += "\"/pad" + std::to_string(i) + "\":" + b + ",";
            padPaths.insert("/pad" + std::to_string(i));
        }
        auto document = [&](const std::string& entryA, const std::string& rest = "") {
            return R"({"f":{)" + pads + R"("/a":)" + entryA + R"(,"/b":)" + b + R"(},"m":["model"],"s":["","s1"],"t":["Bash"],"v":2)" + rest + "}";
        };
        auto with = [&](const std::string& from, const std::string& to) {
            std::string changed = a;
            changed.replace(changed.find(from), from.size(), to);
            return document(changed);
        };
        const std::string good = document(a);
        const std::set<std::string> both{"/a", "/b"}, onlyB{"/b"}, none;
        const struct {
            const char* name;
            std::string bytes;
            std::set<std::string> paths;
        } cases[] = {
            {"as written", good, both},
            {"unknown fields, nested", document(R"({"q":[18446744073709551616,{"w":[-0,2.5e-400,"\u00e9",null]}],)" + a.substr(1),
                                               R"(,"zz":{"q":[1,true,false,null,"x\ud83d\ude00"]})"), both},
            {"row elements past the known ones", with(R"("d1",0.5])", R"("d1",0.5,{"k":[1]},"more"])"), both},
            {"escaped key", with(R"("s":100)", R"("\u0073":100)"), both},
            {"duplicate key, the last counts", with(R"("s":100)", R"("s":"x","s":100)"), both},
            {"duplicate key ending in null", with(R"("s":100)", R"("s":100,"s":null)"), onlyB},
            {"null field", with(R"("y":true)", R"("y":null)"), onlyB},
            {"float for an integer", with(R"("s":100)", R"("s":100.0)"), onlyB},
            {"integer past int64", with(R"("s":100)", R"("s":9223372036854775808)"), onlyB},
            {"integer past 64 bits", with(R"("s":100)", R"("s":18446744073709551616)"), onlyB},
            {"negative zero", with(R"("x":0)", R"("x":-0)"), both},
            {"negative index", with("[10,0,0,1]", "[10,-1,0,1]"), onlyB},
            {"index past the table", with("[10,0,0,1]", "[10,0,1,1]"), onlyB},
            {"short row", with("[5,0,1,2,true]", "[5,0,1,2]"), onlyB},
            {"entry not an object", document("[1]"), onlyB},
            {"number too large anywhere", document(a, R"(,"zz":[1e400])"), none},
            {"bad literal anywhere", document(a, R"(,"zz":[tru])"), none},
            {"lone surrogate anywhere", document(a, R"(,"zz":"\ud800")"), none},
            {"bad escape anywhere", document(a, R"(,"zz":"\x")"), none},
            {"invalid UTF-8", document(a, ",\"zz\":\"\xff\""), none},
            {"trailing comma", document(a, R"(,"zz":[1,])"), none},
            {"mismatched bracket in an entry", with("[[5,0,1,2,true]]", "[[5,0,1,2,true}]"), none},
            {"trailing content", good + "x", none},
            {"second document", good + "{}", none},
            {"truncated", good.substr(0, good.size() / 2), none},
            {"other version", std::string(good).replace(good.size() - 2, 1, "3"), none},
            {"table text not a string", std::string(good).replace(good.find(R"(["Bash"])"), 8, "[1]"), none},
            {"entries not an object", R"({"f":[],"m":[],"s":[],"t":[],"v":2})", none},
            {"not an object", "[]", none},
            {"empty", "", none},
            {"white space", " \n", none},
        };
        std::filesystem::create_directories(cacheFolder);
        for (const auto& c : cases) {
            std::ofstream(cacheFolder / "transcripts.json", std::ios::trunc) << c.bytes;
            const auto files = TranscriptParseCache::readFile(cacheFolder / "transcripts.json");
            std::set<std::string> paths;
            for (const auto& entry : files) paths.insert(entry.first);
            std::set<std::string> expected = c.paths;
            if (!expected.empty()) expected.insert(padPaths.begin(), padPaths.end());
            EXPECT_EQ(paths, expected) << c.name << " after " << padding << " entries";
        }
        // Files whose entries object is not where a cut expects it still load what a whole parse does.
        const std::string tables = R"("m":["model"],"s":["","s1"],"t":["Bash"],"v":2)";
        const std::string halfPads = pads.substr(0, pads.find("\"/pad" + std::to_string(padding / 2) + "\""));
        std::set<std::string> firstHalf;
        for (int i = 0; i < padding / 2; ++i) firstHalf.insert("/pad" + std::to_string(i));
        std::set<std::string> withBoth = padPaths;
        withBoth.insert({"/a", "/b"});
        const struct {
            const char* name;
            std::string bytes;
            std::set<std::string> paths;
        } placements[] = {
            {"tables before the entries", "{" + tables + R"(,"f":{)" + pads + R"("/a":)" + a + R"(,"/b":)" + b + "}}", withBoth},
            {"entries object before the cut one", R"({"f":{"/b":)" + b + R"(},"zz":{)" + pads + R"("/a":)" + a + "}," + tables + "}", onlyB},
            {"entries object given twice", R"({"f":{)" + pads + R"("/a":)" + a + R"(},"f":{"/b":)" + b + "}," + tables + "}", onlyB},
            {"entries object ending early", R"({"f":{)" + halfPads + R"("/x":)" + b + R"(},"zz":{)" + pads.substr(halfPads.size()) +
                                                R"("/a":)" + a + "}," + tables + "}",
             [&] {
                 auto paths = firstHalf;
                 paths.insert("/x");
                 return paths;
             }()},
        };
        for (const auto& c : placements) {
            std::ofstream(cacheFolder / "transcripts.json", std::ios::trunc) << c.bytes;
            std::set<std::string> paths;
            for (const auto& entry : TranscriptParseCache::readFile(cacheFolder / "transcripts.json")) paths.insert(entry.first);
            EXPECT_EQ(paths, c.paths) << c.name << " after " << padding << " entries";
        }
        const auto files = [&] {
            std::ofstream(cacheFolder / "transcripts.json", std::ios::trunc) << good;
            return TranscriptParseCache::readFile(cacheFolder / "transcripts.json");
        }();
        const auto& entry = files.at("/a");
        EXPECT_EQ(entry.records.at(0).dedupeIdentity->value(), "d1");
        EXPECT_EQ(entry.records.at(0).sessionKey->value(), "s1");
        EXPECT_EQ(entry.records.at(0).reportedCostUSD, 0.5);
        EXPECT_EQ(entry.toolRecords.at(0).toolKey.value(), "Bash");
        EXPECT_EQ(entry.codeChangeRecords.at(0).linesDeleted, 2);
        EXPECT_EQ(files.size(), 2u + padPaths.size());
    }
    EXPECT_TRUE(TranscriptParseCache::readFile(cacheFolder / "missing.json").empty());
}

TEST_F(TranscriptScanTest, PendingPathsGoToTheDeltaUntilTheyAreTooMany) {
    TranscriptParseCache cache(cacheFolder, logger);
    cache.persist({});  // no base yet: a full write
    ASSERT_TRUE(std::filesystem::exists(cacheFolder / "transcripts.json"));
    std::unordered_set<std::string> changed;
    for (int i = 0; i < 64; ++i) {
        cache.files()["/f" + std::to_string(i)] = TranscriptCachedFile{};
        changed.insert("/f" + std::to_string(i));
    }
    changed.insert("/no-entry");
    cache.persist(changed);  // 65 pending: eviction check and a full write
    EXPECT_TRUE(cache.deltaPaths().empty());
    changed.erase("/no-entry");
    cache.persist(changed);
    EXPECT_EQ(cache.deltaPaths().size(), 64u);
    EXPECT_EQ(TranscriptParseCache::readFile(cacheFolder / "transcripts-delta.json").size(), 64u);

    ::chmod(cacheFolder.c_str(), 0500);
    cache.persist({"/f1"});
    ::chmod(cacheFolder.c_str(), 0700);
    if (::geteuid() != 0) {  // root writes through a read-only folder
        EXPECT_EQ(systemLog->lines("agent-transcript-usage"), std::vector<std::string>{"[agent-transcript-usage] transcript cache write failed"});
    }
}

// The cache file as a document of nlohmann values, the way it is defined: the encoder must write these bytes.
std::string referenceEncoding(const TranscriptCachedFiles& files) {
    struct Table {
        std::unordered_map<std::string, std::int64_t> positions;
        json texts = json::array();
        std::int64_t index(const std::string& text) {
            auto [it, added] = positions.emplace(text, static_cast<std::int64_t>(texts.size()));
            if (added) texts.push_back(text);
            return it->second;
        }
    } models, sessions, tools;
    json entries = json::object();
    for (const auto& [path, file] : files) {
        json records = json::array(), toolRecords = json::array(), changes = json::array();
        for (const auto& r : file.records) {
            const std::int64_t model = models.index(r.modelKey.value());
            const std::int64_t session = sessions.index(r.sessionKey ? r.sessionKey->value() : std::string());
            records.push_back(json::array({r.timestampMs, model, session, r.totals.uncachedInputTokens, r.totals.cachedInputTokens,
                                           r.totals.cacheCreationTokens, r.totals.outputTokens, r.totals.reasoningTokens,
                                           r.dedupeIdentity ? json(r.dedupeIdentity->value()) : json(nullptr),
                                           r.reportedCostUSD ? json(*r.reportedCostUSD) : json(nullptr)}));
        }
        for (const auto& t : file.toolRecords) {
            const std::int64_t model = models.index(t.modelKey.value());
            toolRecords.push_back(json::array({t.timestampMs, model, tools.index(t.toolKey.value()), static_cast<int>(t.outcome)}));
        }
        for (const auto& c : file.codeChangeRecords)
            changes.push_back(json::array({c.timestampMs, models.index(c.modelKey.value()), c.linesAdded, c.linesDeleted, c.measured}));
        entries[path] = json{{"s", file.size}, {"m", file.modificationTimeMs}, {"p", providerName(file.provider)}, {"r", records},
                             {"t", toolRecords}, {"c", changes}, {"x", file.malformedRecords}, {"i", file.activityIssues},
                             {"y", file.activityParsed}, {"a", file.lastAccessMs}};
    }
    return json{{"v", TranscriptParseCache::formatVersion}, {"m", models.texts}, {"s", sessions.texts}, {"t", tools.texts}, {"f", entries}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST_F(TranscriptScanTest, TheCacheIsEncodedAsItsDocument) {
    EXPECT_EQ(TranscriptParseCache::encode({}), referenceEncoding({}));
    TranscriptCachedFiles files;
    const std::string awkward[] = {"plain", "caf\xc3\xa9 \xe2\x80\x94 model", "tab\tand\nfeed\x01\x7f", "quote\" and \\ slash",
                                   "bad \xff\xfe utf-8", ""};
    const double costs[] = {0.1, 3.0, 1e-7, 123456.789, 0.0};
    for (int i = 0; i < 12; ++i) {
        TranscriptCachedFile file;
        file.size = 1000 + i;
        file.modificationTimeMs = 1718000000000 + i;
        file.provider = i % 3 ? TranscriptUsageProvider::claude : TranscriptUsageProvider::codex;
        file.malformedRecords = i % 2;
        file.activityIssues = i % 4;
        file.activityParsed = i % 2 == 0;
        file.lastAccessMs = 1718000001000 - i;
        for (int k = 0; k < i % 5; ++k) {
            TranscriptUsageRecord record;
            record.provider = file.provider;
            record.timestampMs = 1718000000000 + k;
            record.modelKey = TranscriptPrehashedText(awkward[(i + k) % 5]);
            if (k % 2) record.sessionKey = TranscriptPrehashedText(awkward[(i + 2 * k) % 6]);
            record.totals = {k, 2 * k, 3 * k, 4 * k, k};
            if (k % 3 != 2) record.reportedCostUSD = costs[(i + k) % 5];
            if (k != 1) record.dedupeIdentity = TranscriptPrehashedText(awkward[(i + k + 3) % 6] + ":" + std::to_string(k));
            file.records.push_back(record);
            file.toolRecords.push_back({file.provider, 1718000000000 + k, record.modelKey, TranscriptPrehashedText(awkward[(k + 1) % 5]),
                                        static_cast<TranscriptToolOutcome>(k % 4)});
            file.codeChangeRecords.push_back({file.provider, 1718000000000 + k, record.modelKey, k, 7 * k, k % 2 == 0});
        }
        files.emplace(i == 5 ? "/home/d\xe9j\xe0/" + std::to_string(i) : "/home/p/" + std::to_string(i) + ".jsonl", std::move(file));
    }
    const auto encoded = TranscriptParseCache::encode(files);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, referenceEncoding(files));
    files.begin()->second.records.push_back({});
    files.begin()->second.records.back().reportedCostUSD = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(TranscriptParseCache::encode(files));
}

TEST_F(TranscriptScanTest, EvictionRemovesTheLeastRecentlyUsedShareFirst) {
    TranscriptParseCache cache(cacheFolder, logger);
    for (int i = 0; i < 10; ++i) {
        TranscriptCachedFile file;
        file.lastAccessMs = i;
        file.records.resize(20);
        for (auto& record : file.records) record.modelKey = TranscriptPrehashedText("m");
        cache.files()["/f" + std::to_string(i)] = file;
    }
    const auto size = static_cast<std::int64_t>(TranscriptParseCache::encode(cache.files())->size());
    cache.evictLeastRecentlyUsed(size / 2);
    EXPECT_LE(static_cast<std::int64_t>(TranscriptParseCache::encode(cache.files())->size()), size / 2);
    EXPECT_TRUE(cache.files().count("/f9"));
    EXPECT_FALSE(cache.files().count("/f0"));
}

// A cache over its cap loses entries in the full write; the scan still reports every file it parsed or reused.
TEST_F(TranscriptScanTest, EntriesEvictedByTheFullWriteStillCountInTheirScan) {
    writeCorpus();
    auto sameBuckets = [](const TranscriptScanResult& a, const TranscriptScanResult& b) {
        EXPECT_EQ(a.tokenBuckets, b.tokenBuckets);
        EXPECT_EQ(a.toolBuckets, b.toolBuckets);
        EXPECT_EQ(a.codeChangeBuckets, b.codeChangeBuckets);
        EXPECT_EQ(a.duplicateRecordsDropped, b.duplicateRecordsDropped);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(a.sources[i].status, b.sources[i].status);
            EXPECT_EQ(a.sources[i].malformedRecords, b.sources[i].malformedRecords);
            EXPECT_EQ(a.sources[i].distinctSessions, b.sources[i].distinctSessions);
        }
    };
    auto small = options();
    small.cacheFolder = home.path() / "small-cache";
    small.cacheCapBytes = 64;  // less than any entry: the full write evicts them all
    TranscriptUsageScanner scanner(small, logger);

    // Fresh parses only.
    const auto reference = TranscriptUsageScanner(options(), logger).scan(window, pricing, true);
    ASSERT_GT(reference.tokenBuckets.size(), 0u);
    const auto fresh = scanner.scan(window, pricing, true);
    sameBuckets(fresh, reference);
    EXPECT_EQ(fresh.sources[0].parsedFiles, 2);
    EXPECT_TRUE(scanner.cache().files().empty());

    // Reused entries and one fresh parse, all evicted by the full write that follows it
    // (a full write again, since the base file is gone).
    ASSERT_TRUE(std::filesystem::remove(small.cacheFolder / "transcripts.json"));
    scanner.cache().files() = TranscriptParseCache::readFile(cacheFolder / "transcripts.json");
    ASSERT_EQ(scanner.cache().files().size(), 3u);
    testing::appendLines(claudeRoot / "-work-app" / "b.jsonl",
                         {testing::claudeAssistantLine({"2024-03-10T07:00:00Z", "claude-sonnet-4", "m5", "r5", "s2"})});
    const auto grown = TranscriptUsageScanner(options(), logger).scan(window, pricing, true);
    const auto mixed = scanner.scan(window, pricing, true);
    sameBuckets(mixed, grown);
    EXPECT_EQ(mixed.sources[0].parsedFiles, 1);
    EXPECT_EQ(mixed.sources[0].cacheHitFiles, 1);
    EXPECT_EQ(mixed.sources[1].cacheHitFiles, 1);
    EXPECT_TRUE(scanner.cache().files().empty());
}

TEST_F(TranscriptScanTest, BudgetsDeadlinesAndUnstableFiles) {
    writeCorpus();
    auto o = options();
    o.fileBudget = 1;
    auto limited = TranscriptUsageScanner(o, logger).scan(window, pricing, false);
    EXPECT_EQ(limited.sources[0].status, TranscriptSourceStatus::partial);
    EXPECT_EQ(limited.sources[0].limitReason, TranscriptLimitReason::fileCount);
    EXPECT_EQ(limited.sources[0].discoveredFiles, 2);
    EXPECT_EQ(limited.sources[1].limitReason, TranscriptLimitReason::fileCount);

    o = options();
    o.cacheFolder = home.path() / "cache-2";
    o.parsedBytesBudget = 10;
    o.wallTimeBudgetNs = 0;
    auto starved = TranscriptUsageScanner(o, logger).scan(window, pricing, false);
    EXPECT_EQ(starved.sources[0].limitReason, TranscriptLimitReason::parsedBytes);
    EXPECT_EQ(starved.sources[0].skippedFiles, 2);

    o.parsedBytesBudget = 1 << 30;
    auto late = TranscriptUsageScanner(o, logger).scan(window, pricing, false);
    EXPECT_EQ(late.sources[0].status, TranscriptSourceStatus::partial);
    EXPECT_EQ(late.sources[0].limitReason, TranscriptLimitReason::wallTime);
    EXPECT_EQ(late.tokenCoverage, TranscriptCoverage::partial);

    const auto link = claudeRoot / "link.jsonl";
    std::filesystem::create_symlink(claudeRoot / "-work-app" / "a.jsonl", link);
    EXPECT_THROW(parseStable({link.string(), TranscriptUsageProvider::claude, 0, 0}, false, UINT64_MAX), TranscriptFileReadError);
    EXPECT_THROW(parseStable({(claudeRoot / "gone.jsonl").string(), TranscriptUsageProvider::claude, 0, 0}, false, UINT64_MAX),
                 std::system_error);
    EXPECT_EQ(transcriptParserWidth(3), 1u);
    EXPECT_EQ(transcriptParserWidth(4), 2u);
    EXPECT_EQ(transcriptParserWidth(16), 5u);
}

}  // namespace
}  // namespace tamzil::transcripts
