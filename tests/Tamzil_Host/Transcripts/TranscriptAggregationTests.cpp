// Tests of the window, pricing, aggregation and the wire form of a scan result.
#include "Tamzil_Host/Transcripts/AgentTranscriptUsageService.hpp"
#include "Tamzil_Host/Transcripts/TranscriptAggregator.hpp"
#include "Tamzil_Host/Transcripts/TranscriptFileFold.hpp"
#include "Tamzil_Host/Transcripts/TranscriptPricingTable.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageWindow.hpp"
#include "Tamzil_Host/Transcripts/TranscriptWireBuckets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tamzil::transcripts {
namespace {

using nlohmann::json;

constexpr std::int64_t june2024 = 1718000000000;  // 2024-06-10

TEST(TranscriptUsageWindow, ValidationMessagesInOrder) {
    struct Case {
        const char* since;
        const char* until;
        const char* zone;
        const char* message;  // nullptr: valid
    } cases[] = {
        {"2024-2-03", "2024-02-03", "UTC", "since_day must be a valid YYYY-MM-DD calendar day"},
        {"2024/02/03", "2024-02-03", "UTC", "since_day must be a valid YYYY-MM-DD calendar day"},
        {" 2024-02-03", "2024-02-03", "UTC", "since_day must be a valid YYYY-MM-DD calendar day"},
        {"2023-02-29", "2024-02-03", "UTC", "since_day must be a valid YYYY-MM-DD calendar day"},
        {"2024-02-03", "2024-02-3x", "UTC", "until_day must be a valid YYYY-MM-DD calendar day"},
        {"2024-05-02", "2024-05-01", "Mars/Olympus", "since_day must not be after until_day"},
        {"2024-05-01", "2024-05-02", "", "time_zone must be a valid IANA identifier"},
        {"2024-05-01", "2024-05-02", "Mars/Olympus", "time_zone must be a valid IANA identifier"},
        {"2024-01-01", "2024-12-31", "UTC", "until_day must not be in the future"},
        {"2023-01-01", "2024-01-01", "UTC", nullptr},
        {"2023-01-01", "2024-01-02", "UTC", "date range is limited to 366 inclusive days"},
        {"2024-02-29", "2024-02-29", "Europe/Paris", nullptr},
        {"2024-06-10", "2024-06-10", "UTC", nullptr},
        {"2024-06-10", "2024-06-11", "UTC", "until_day must not be in the future"},
    };
    for (const auto& c : cases) {
        try {
            const auto window = validateWindow(c.since, c.until, c.zone, june2024);
            EXPECT_EQ(c.message, nullptr) << c.since << " " << c.until << " " << c.zone;
            EXPECT_EQ(window.sinceDay, c.since);
        } catch (const TranscriptUsageValidationError& error) {
            EXPECT_STREQ(error.what(), c.message ? c.message : "valid") << c.since << " " << c.until << " " << c.zone;
        }
    }
    // Today in a zone ahead of UTC may be tomorrow in UTC already.
    const std::int64_t lateInUtc = 1718060400000;  // 2024-06-10T23:00:00Z, June 11 in Tokyo
    EXPECT_NO_THROW(validateWindow("2024-06-11", "2024-06-11", "Asia/Tokyo", lateInUtc));
    EXPECT_THROW(validateWindow("2024-06-11", "2024-06-11", "UTC", lateInUtc), TranscriptUsageValidationError);
}

TEST(TranscriptUsageWindow, DaysFollowTheZonesClockChanges) {
    const auto spring = validateWindow("2024-03-09", "2024-03-11", "America/New_York", june2024);
    ASSERT_EQ(spring.dayBoundaries.size(), 3u);
    EXPECT_EQ(spring.dayBoundaries[1].day, "2024-03-10");
    EXPECT_EQ(spring.dayBoundaries[1].endMs - spring.dayBoundaries[1].startMs, 23 * 3600000);
    EXPECT_EQ(spring.dayBoundaries[0].endMs, spring.dayBoundaries[1].startMs);
    EXPECT_EQ(spring.dayBoundaries[1].endMs, spring.dayBoundaries[2].startMs);
    const auto autumn = validateWindow("2024-11-03", "2024-11-03", "America/New_York", 1731000000000);
    EXPECT_EQ(autumn.dayBoundaries[0].endMs - autumn.dayBoundaries[0].startMs, 25 * 3600000);
    EXPECT_EQ(spring.dayIndex(spring.dayBoundaries[0].startMs), 0u);
    EXPECT_EQ(spring.dayIndex(spring.dayBoundaries[2].endMs), std::nullopt);
    EXPECT_EQ(spring.dayIndex(spring.dayBoundaries[2].endMs - 1), 2u);
    EXPECT_EQ(spring.dayIndex(spring.dayBoundaries[0].startMs - 1), std::nullopt);
}

TEST(TranscriptPricing, ModelKeysAndRates) {
    EXPECT_EQ(normalizedModelKey("anthropic/Claude-Sonnet-4"), "claude-sonnet-4");
    EXPECT_EQ(normalizedModelKey("  claude-sonnet-4 \n"), "claude-sonnet-4");
    EXPECT_EQ(normalizedModelKey("//"), "//");
    TranscriptPricingTable table{{{{"opus", {1, 1, 1, 1}}, {"sonnet", {1, 1, 1, 1}}, {"haiku", {1, 1, 1, 1}}, {"gpt-5", {1, 2, 3, 4}}},
                                  TranscriptPricingStatus::fresh, 1}};
    EXPECT_FALSE(table.rate("Opus"));
    EXPECT_FALSE(table.rate("sonnet "));
    EXPECT_FALSE(table.rate("vendor/haiku"));
    EXPECT_EQ(table.rate("openai/GPT-5"), (TranscriptModelRate{1, 2, 3, 4}));
    EXPECT_FALSE(table.rate("gpt-5-2025"));
}

TEST(TranscriptPricing, CataloguesAndTheCacheFile) {
    const json perToken{{"claude-sonnet-4", {{"input_cost_per_token", 3e-6}, {"output_cost_per_token", 15e-6}}},
                        {"bad-string", {{"input_cost_per_token", "1"}, {"output_cost_per_token", 1}}},
                        {"bad-missing", {{"input_cost_per_token", 1}}},
                        {"gpt-5", {{"input_cost_per_token", 1e-6}, {"output_cost_per_token", 2e-6}, {"cache_read_input_token_cost", 1e-7}}}};
    auto rates = parsePerTokenCatalogue(&perToken);
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_EQ(rates["claude-sonnet-4"].cacheReadCostPerToken, 3e-6);
    EXPECT_EQ(rates["gpt-5"].cacheReadCostPerToken, 1e-7);
    const json models{{"reseller", {{"models", {{"claude-sonnet-4", {{"cost", {{"input", 9}, {"output", 9}}}}}}}}},
                      {"anthropic", {{"models", {{"claude-sonnet-4", {{"cost", {{"input", 3}, {"output", 15}, {"cache_read", 0.3}}}}}}}}}};
    auto catalogue = parseModelCatalogue(&models);
    EXPECT_DOUBLE_EQ(catalogue["claude-sonnet-4"].inputCostPerToken, 3e-6);
    EXPECT_DOUBLE_EQ(catalogue["claude-sonnet-4"].cacheReadCostPerToken, 0.3e-6);
    EXPECT_DOUBLE_EQ(catalogue["claude-sonnet-4"].cacheCreationCostPerToken, 3e-6);

    const TranscriptCachedRates cached{42, rates};
    auto decoded = decodeCachedRates(encodeCachedRates(cached));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rates, rates);
    for (const char* bad : {R"({"fetchedAtMs":-1,"rates":{"m":{"inputCostPerToken":1,"outputCostPerToken":1,"cacheReadCostPerToken":1,"cacheCreationCostPerToken":1}}})",
                            R"({"fetchedAtMs":1,"rates":{}})",
                            R"({"fetchedAtMs":1,"rates":{"m":{"inputCostPerToken":-1,"outputCostPerToken":1,"cacheReadCostPerToken":1,"cacheCreationCostPerToken":1}}})",
                            R"({"fetchedAtMs":1,"rates":{"m":{"inputCostPerToken":1,"outputCostPerToken":1,"cacheReadCostPerToken":1}}})"})
        EXPECT_FALSE(decodeCachedRates(bad)) << bad;
    TranscriptCachedRates longKey{1, {{std::string(513, 'k'), {}}}};
    EXPECT_FALSE(decodeCachedRates(encodeCachedRates(longKey)));
}

TEST(TranscriptUsageModel, ArithmeticOfTotalsAndMoney) {
    TranscriptTokenTotals totals{1, 2, 3, std::numeric_limits<std::int64_t>::max() - 1, 5};
    totals.add({1, 1, 1, 5, 1});
    EXPECT_EQ(totals, (TranscriptTokenTotals{2, 3, 4, std::numeric_limits<std::int64_t>::max(), 6}));
    EXPECT_EQ(usdToMicros(0), 0);
    EXPECT_EQ(usdToMicros(-1), 0);
    EXPECT_EQ(usdToMicros(std::nan("")), 0);
    EXPECT_EQ(usdToMicros(INFINITY), 0);
    EXPECT_EQ(usdToMicros(1.5), 1500000);
    EXPECT_EQ(usdToMicros(1e13), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(usdToMicros(0.0000001), 0);
    EXPECT_EQ(toolOutcomeFromCode(3), TranscriptToolOutcome::incomplete);
    EXPECT_FALSE(toolOutcomeFromCode(4));
    EXPECT_FALSE(toolOutcomeFromCode(-1));
    TranscriptUsageRecord a, b;
    b.reportedCostUSD = 0;
    EXPECT_FALSE(a == b);
}

class AggregationTest : public ::testing::Test {
protected:
    TranscriptUsageWindow window = validateWindow("2025-01-01", "2025-01-02", "UTC", 1740000000000);
    TranscriptPricingTable pricing{{{{"priced", {1e-6, 2e-6, 0.5e-6, 1.5e-6}}, {"inverted", {1e-6, 1e-6, 2e-6, 1e-6}}},
                                    TranscriptPricingStatus::fresh, 1}};
    TranscriptAggregator tokens{window, pricing};

    static TranscriptUsageRecord record(const std::string& model, std::int64_t at, std::optional<double> cost = std::nullopt,
                                        std::optional<std::string> identity = std::nullopt) {
        TranscriptUsageRecord r;
        r.timestampMs = at;
        r.modelKey = TranscriptPrehashedText(model);
        r.sessionKey = TranscriptPrehashedText("s");
        r.totals = {1000, 2000, 100, 500, 0};
        r.reportedCostUSD = cost;
        if (identity) r.dedupeIdentity = TranscriptPrehashedText(*identity);
        return r;
    }
    const std::int64_t day1 = 1735732800000;  // 2025-01-01T12:00Z
};

TEST_F(AggregationTest, CostStatusesSavingsDuplicatesAndOrder) {
    EXPECT_FALSE(tokens.add(record("priced", 1, std::nullopt, "dup")));  // outside, but its identity is seen
    EXPECT_FALSE(tokens.add(record("priced", day1, std::nullopt, "dup")));
    EXPECT_TRUE(tokens.add(record("priced", day1, 0.25)));
    EXPECT_TRUE(tokens.add(record("priced", day1)));
    EXPECT_TRUE(tokens.add(record("unknown", day1, 0.25)));
    EXPECT_TRUE(tokens.add(record("unknown", day1, std::nan(""))));
    EXPECT_TRUE(tokens.add(record("inverted", day1)));
    EXPECT_TRUE(tokens.add(record("zero", day1 + 86400000, 0.0)));
    EXPECT_EQ(tokens.duplicateRecordsDropped(), 1);
    EXPECT_EQ(tokens.outOfWindowRecords(), 1);
    const auto buckets = tokens.orderedUsageBuckets();
    ASSERT_EQ(buckets.size(), 4u);
    EXPECT_EQ(buckets[0].model, "inverted");
    EXPECT_EQ(buckets[0].cacheSavingsUSDMicros, 0);
    EXPECT_EQ(buckets[1].model, "priced");
    EXPECT_EQ(buckets[1].costStatus, TranscriptCostStatus::mixedPriced);
    // 0.25 + (2000 × 0.5 + 1000 × 1) + 100 × 1.5 + 500 × 2 micro-dollars
    EXPECT_EQ(buckets[1].apiEquivalentCostUSDMicros, 250000 + 2000 + 150 + 1000);
    EXPECT_EQ(buckets[1].cacheSavingsUSDMicros, 2000);  // both records' cached tokens at 0.5
    EXPECT_EQ(buckets[1].distinctSessions, 1);
    EXPECT_EQ(buckets[2].model, "unknown");
    EXPECT_EQ(buckets[2].costStatus, TranscriptCostStatus::partiallyPriced);
    EXPECT_EQ(buckets[2].unpricedRecords, 1);
    EXPECT_EQ(buckets[2].apiEquivalentCostUSDMicros, 250000);
    EXPECT_EQ(buckets[3].day, "2025-01-02");
    EXPECT_EQ(buckets[3].costStatus, TranscriptCostStatus::providerReported);
    EXPECT_EQ(buckets[3].apiEquivalentCostUSDMicros, 0);
}

// Files folded alone and merged must give what folding their records one by one gives.
TEST_F(AggregationTest, MergedFileFoldsEqualRecordByRecordFolds) {
    struct File {
        std::vector<TranscriptUsageRecord> records;
        std::vector<TranscriptToolRecord> tools;
        std::vector<TranscriptCodeChangeRecord> changes;
    };
    const TranscriptPrehashedText shell("shell");
    auto file = [&](int seed, std::vector<TranscriptUsageRecord> extra = {}) {
        File f;
        for (int i = 0; i < 6; ++i) {
            // Costs whose sum depends on its order, a day outside, a repeated identity within the file.
            auto r = record(i % 2 ? "priced" : "other", i == 5 ? 7 : day1 + i * 3'600'000 * (seed + 1),
                            i % 3 ? std::optional<double>(0.1 * (seed + 1) + 1e-17 * i) : std::nullopt,
                            i == 4 ? std::optional<std::string>("f" + std::to_string(seed) + "-0") : "f" + std::to_string(seed) + "-" + std::to_string(i));
            r.sessionKey = TranscriptPrehashedText("s" + std::to_string((seed + i) % 3));
            f.records.push_back(r);
            f.tools.push_back({TranscriptUsageProvider::claude, r.timestampMs, r.modelKey, shell, static_cast<TranscriptToolOutcome>(i % 4)});
            f.changes.push_back({TranscriptUsageProvider::claude, r.timestampMs, r.modelKey, i, 2 * i, i % 2 == 0});
        }
        for (auto& r : extra) f.records.push_back(std::move(r));
        return f;
    };
    auto negative = record("priced", day1);
    negative.totals.outputTokens = -5;
    struct Case {
        const char* name;
        std::vector<File> files;
        int filler;  // buckets made before the files, to bring the limit in reach
        bool allMerged;
    } cases[] = {
        {"distinct files", {file(0), file(1), file(2)}, 0, true},
        {"an identity seen in an earlier file", {file(0), file(1, {record("priced", day1, 0.3, "f0-2")}), file(2)}, 0, false},
        {"an identity seen only out of the window",
         {file(0, {record("other", 1, std::nullopt, "late")}), file(1, {record("other", day1, 0.2, "late")})}, 0, false},
        {"a negative count", {file(0), file(1, {negative}), file(2)}, 0, false},
        {"the bucket limit in reach", {file(0), file(1), file(2)}, 9'995, true},
        {"the bucket limit", {file(0), file(1), file(2)}, 9'999, false},
    };
    for (const auto& c : cases) {
        TranscriptAggregator byRecord(window, pricing), byFile(window, pricing);
        TranscriptActivityAggregator activityByRecord(window), activityByFile(window);
        for (int i = 0; i < c.filler; ++i) {
            byRecord.add(record("filler" + std::to_string(i), day1));
            byFile.add(record("filler" + std::to_string(i), day1));
            activityByRecord.addTool({TranscriptUsageProvider::codex, day1, TranscriptPrehashedText("filler" + std::to_string(i)), shell, {}});
            activityByFile.addTool({TranscriptUsageProvider::codex, day1, TranscriptPrehashedText("filler" + std::to_string(i)), shell, {}});
        }
        TranscriptTextSet sessionsByRecord, sessionsByFile;
        int merged = 0;
        for (const auto& f : c.files) {
            for (const auto& r : f.records)
                if (byRecord.add(r) && r.sessionKey) sessionsByRecord.insert(*r.sessionKey);
            for (const auto& t : f.tools) activityByRecord.addTool(t);
            for (const auto& change : f.changes) activityByRecord.addChange(change);

            const auto fold = makeTranscriptFileFold(f.records, f.tools, f.changes, window, 1);
            if (byFile.merge(fold)) {
                ++merged;
                sessionsByFile.insert(fold.sessions.begin(), fold.sessions.end());
            } else {
                for (const auto& r : f.records)
                    if (byFile.add(r) && r.sessionKey) sessionsByFile.insert(*r.sessionKey);
            }
            if (!activityByFile.merge(fold)) {
                for (const auto& t : f.tools) activityByFile.addTool(t);
                for (const auto& change : f.changes) activityByFile.addChange(change);
            }
        }
        EXPECT_EQ(merged == static_cast<int>(c.files.size()), c.allMerged) << c.name;
        EXPECT_EQ(byFile.orderedUsageBuckets(), byRecord.orderedUsageBuckets()) << c.name;
        EXPECT_EQ(byFile.duplicateRecordsDropped(), byRecord.duplicateRecordsDropped()) << c.name;
        EXPECT_EQ(byFile.outOfWindowRecords(), byRecord.outOfWindowRecords()) << c.name;
        EXPECT_EQ(byFile.hitBucketLimit(), byRecord.hitBucketLimit()) << c.name;
        EXPECT_EQ(sessionsByFile.size(), sessionsByRecord.size()) << c.name;
        EXPECT_EQ(activityByFile.orderedToolBuckets(), activityByRecord.orderedToolBuckets()) << c.name;
        EXPECT_EQ(activityByFile.orderedChangeBuckets(), activityByRecord.orderedChangeBuckets()) << c.name;
        EXPECT_EQ(activityByFile.hitBucketLimit(), activityByRecord.hitBucketLimit()) << c.name;
    }
}

TEST_F(AggregationTest, BucketLimitsAndActivityCounts) {
    for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(tokens.add(record("m" + std::to_string(i), day1)));
    EXPECT_FALSE(tokens.add(record("one-more", day1)));
    EXPECT_TRUE(tokens.hitBucketLimit());
    EXPECT_TRUE(tokens.add(record("m7", day1)));

    TranscriptActivityAggregator activity(window);
    const TranscriptPrehashedText model("m"), tool("shell");
    activity.addTool({TranscriptUsageProvider::codex, day1, model, tool, TranscriptToolOutcome::error});
    activity.addTool({TranscriptUsageProvider::codex, day1, model, tool, TranscriptToolOutcome::incomplete});
    activity.addTool({TranscriptUsageProvider::claude, day1, model, tool, TranscriptToolOutcome::denied});
    activity.addTool({TranscriptUsageProvider::claude, 5, model, tool, TranscriptToolOutcome::denied});
    activity.addChange({TranscriptUsageProvider::claude, day1, model, 5, 2, true});
    activity.addChange({TranscriptUsageProvider::claude, day1, model, 7, 7, false});
    const auto tools = activity.orderedToolBuckets();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].provider, TranscriptUsageProvider::claude);
    EXPECT_EQ(tools[1].calls, 2);
    EXPECT_EQ(tools[1].resolvedCalls, 1);
    EXPECT_EQ(tools[1].errorCalls, 1);
    EXPECT_EQ(tools[1].incompleteCalls, 1);
    const auto changes = activity.orderedChangeBuckets();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], (TranscriptCodeChangeBucket{"2025-01-01", TranscriptUsageProvider::claude, "m", 5, 2, 1, 1}));
}

TEST(TranscriptWireBuckets, EnumerationsAndClamps) {
    TranscriptScanResult scan;
    scan.knownModels = -5'000'000'000;
    TranscriptSourceDiagnostics source;
    source.provider = TranscriptUsageProvider::codex;
    source.discoveredFiles = 3'000'000'000;
    source.parsedBytes = 3'000'000'000;
    source.limitReason = TranscriptLimitReason::responseBytes;
    source.tokenCoverage = TranscriptCoverage::unsupported;
    scan.sources = {source, TranscriptSourceDiagnostics{}};
    scan.tokenBuckets.push_back({"2025-01-01", TranscriptUsageProvider::claude, "m"});
    const auto reply = makeUsageResponse(scan);
    EXPECT_TRUE(reply.has_pricing());
    EXPECT_EQ(reply.pricing().known_models(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(reply.pricing().status(), v1::agent::TRANSCRIPT_USAGE_PRICING_STATUS_UNAVAILABLE);
    EXPECT_EQ(reply.sources(0).discovered_files(), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(reply.sources(0).parsed_bytes(), 3'000'000'000);
    EXPECT_EQ(reply.sources(0).provider(), "codex");
    EXPECT_EQ(reply.sources(0).limit_reason(), 5);
    EXPECT_EQ(reply.sources(0).token_coverage(), 0);
    EXPECT_EQ(reply.sources(1).limit_reason(), 0);
    EXPECT_TRUE(reply.token_usage(0).has_totals());
    EXPECT_EQ(reply.token_usage(0).cost_status(), v1::agent::TRANSCRIPT_USAGE_COST_STATUS_UNPRICED);
}

TEST(TranscriptResponseFitting, CutsActivityThenTokensToTheCap) {
    TranscriptScanResult scan;
    TranscriptSourceDiagnostics ok, partial;
    ok.toolCoverage = TranscriptCoverage::complete;
    partial.status = TranscriptSourceStatus::partial;
    partial.limitReason = TranscriptLimitReason::wallTime;
    scan.sources = {ok, partial};
    for (int i = 0; i < 3; ++i) scan.toolBuckets.push_back({"2025-01-01", TranscriptUsageProvider::claude, "m", "tool-" + std::to_string(i)});
    for (int i = 0; i < 8; ++i) scan.tokenBuckets.push_back({"2025-01-01", TranscriptUsageProvider::claude, std::string(200, 'a' + i)});
    const auto full = makeUsageResponse(scan);
    const std::size_t size = full.ByteSizeLong();
    EXPECT_EQ(AgentTranscriptUsageService::fitResponse(scan, full, size).tool_usage_size(), 3);

    const auto fitted = AgentTranscriptUsageService::fitResponse(scan, full, size - 1);
    EXPECT_EQ(fitted.tool_usage_size(), 2);  // one tool bucket per pass was enough
    EXPECT_EQ(fitted.token_usage_size(), 8);
    EXPECT_EQ(fitted.tool_coverage(), v1::agent::TRANSCRIPT_USAGE_COVERAGE_PARTIAL);
    EXPECT_EQ(fitted.sources(0).tool_coverage(), v1::agent::TRANSCRIPT_USAGE_COVERAGE_PARTIAL);
    EXPECT_EQ(fitted.sources(0).limit_reason(), v1::agent::TRANSCRIPT_USAGE_LIMIT_REASON_RESPONSE_BYTES);
    EXPECT_EQ(fitted.sources(1).limit_reason(), v1::agent::TRANSCRIPT_USAGE_LIMIT_REASON_RESPONSE_BYTES);

    const auto tokensCut = AgentTranscriptUsageService::fitResponse(scan, full, size - 1000);
    EXPECT_EQ(tokensCut.tool_usage_size(), 0);
    EXPECT_LT(tokensCut.token_usage_size(), 8);
    EXPECT_EQ(tokensCut.token_usage(0).model(), std::string(200, 'a' + 8 - tokensCut.token_usage_size()));
    EXPECT_EQ(tokensCut.sources(0).status(), v1::agent::TRANSCRIPT_USAGE_SOURCE_STATUS_PARTIAL);
    EXPECT_EQ(tokensCut.token_coverage(), v1::agent::TRANSCRIPT_USAGE_COVERAGE_PARTIAL);

    const auto single = AgentTranscriptUsageService::fitResponse(scan, full, 10);
    EXPECT_EQ(single.token_usage_size(), 1);
}

}  // namespace
}  // namespace tamzil::transcripts
