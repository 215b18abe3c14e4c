// Value types that carry agent token usage, tool calls and code changes from a transcript line to a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamzil::transcripts {

enum class TranscriptUsageProvider { claude, codex };

inline constexpr TranscriptUsageProvider allTranscriptProviders[] = {TranscriptUsageProvider::claude,
                                                                     TranscriptUsageProvider::codex};

std::string_view providerName(TranscriptUsageProvider provider);
std::optional<TranscriptUsageProvider> providerFromName(std::string_view name);

struct TranscriptTokenTotals {
    std::int64_t uncachedInputTokens = 0;
    std::int64_t cachedInputTokens = 0;
    std::int64_t cacheCreationTokens = 0;
    std::int64_t outputTokens = 0;
    std::int64_t reasoningTokens = 0;

    // Field by field, each saturating at the largest int64 on its own.
    void add(const TranscriptTokenTotals& other);
    friend bool operator==(const TranscriptTokenTotals&, const TranscriptTokenTotals&) = default;
};

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

// A text hashed once when made: model names, sessions, tools and dedupe identities
// are keys of the aggregation's maps and sets, and are never hashed twice. Copies share
// the one text, so the records of a file that repeat a model or a session cost no copy of it.
class TranscriptPrehashedText {
public:
    TranscriptPrehashedText() : cachedHash_(std::hash<std::string_view>{}(std::string_view())) {}
    explicit TranscriptPrehashedText(std::string value)
        : cachedHash_(std::hash<std::string>{}(value)), text_(std::make_shared<const std::string>(std::move(value))) {}

    const std::string& value() const { return text_ ? *text_ : noText(); }
    std::size_t cachedHash() const { return cachedHash_; }

    friend bool operator==(const TranscriptPrehashedText& a, const TranscriptPrehashedText& b) {
        return a.cachedHash_ == b.cachedHash_ && (a.text_ == b.text_ || a.value() == b.value());
    }

    struct Hash {
        std::size_t operator()(const TranscriptPrehashedText& text) const { return text.cachedHash_; }
    };

private:
    static const std::string& noText();

    std::size_t cachedHash_;
    std::shared_ptr<const std::string> text_;  // none for the empty text made by default
};

// The one shared text per distinct value, for the many records of one file that repeat it.
class TranscriptTextInterner {
public:
    const TranscriptPrehashedText& text(std::string_view value);

private:
    std::unordered_map<std::string_view, TranscriptPrehashedText> texts_;  // keys view the texts they map to
};

struct TranscriptUsageRecord {
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    std::int64_t timestampMs = 0;
    TranscriptPrehashedText modelKey;
    std::optional<TranscriptPrehashedText> sessionKey;
    TranscriptTokenTotals totals;
    std::optional<double> reportedCostUSD;
    std::optional<TranscriptPrehashedText> dedupeIdentity;

    // Costs compare numerically, so a NaN cost never equals anything.
    friend bool operator==(const TranscriptUsageRecord&, const TranscriptUsageRecord&) = default;
};

enum class TranscriptToolOutcome { resolved = 0, error = 1, denied = 2, incomplete = 3 };

std::optional<TranscriptToolOutcome> toolOutcomeFromCode(std::int64_t code);

struct TranscriptToolRecord {
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    std::int64_t timestampMs = 0;  // the call's start, never its result's time
    TranscriptPrehashedText modelKey;
    TranscriptPrehashedText toolKey;
    TranscriptToolOutcome outcome = TranscriptToolOutcome::resolved;

    friend bool operator==(const TranscriptToolRecord&, const TranscriptToolRecord&) = default;
};

struct TranscriptCodeChangeRecord {
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    std::int64_t timestampMs = 0;
    TranscriptPrehashedText modelKey;
    std::int64_t linesAdded = 0;
    std::int64_t linesDeleted = 0;
    bool measured = false;  // false: counted, but its lines are unknown (both 0)

    friend bool operator==(const TranscriptCodeChangeRecord&, const TranscriptCodeChangeRecord&) = default;
};

// One transcript file as discovery or a snapshot saw it.
struct TranscriptUsageFile {
    std::string path;
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    std::int64_t size = 0;
    std::int64_t modificationTimeMs = 0;

    friend bool operator==(const TranscriptUsageFile&, const TranscriptUsageFile&) = default;
};

struct TranscriptParseResult {
    std::vector<TranscriptUsageRecord> records;
    std::vector<TranscriptToolRecord> toolRecords;
    std::vector<TranscriptCodeChangeRecord> codeChangeRecords;
    std::int64_t malformedRecords = 0;
    std::int64_t activityIssues = 0;
    bool activityParsed = false;
};

// The scan's wall-time deadline was reached while a file was being read. It
// carries what the lines read before the deadline gave, so that a long file
// still counts for the part that was read; that part is never cached.
class TranscriptParseDeadlineExceeded : public std::exception {
public:
    TranscriptParseDeadlineExceeded() = default;
    TranscriptParseDeadlineExceeded(TranscriptParseResult partial, std::int64_t bytesRead)
        : partial_(std::move(partial)), bytesRead_(bytesRead) {}

    const char* what() const noexcept override { return "transcript parse deadline exceeded"; }
    const std::optional<TranscriptParseResult>& partial() const { return partial_; }
    std::int64_t bytesRead() const { return bytesRead_; }

private:
    std::optional<TranscriptParseResult> partial_;
    std::int64_t bytesRead_ = 0;
};

enum class TranscriptCoverage { unsupported, notRequested, complete, partial };
enum class TranscriptSourceStatus { ok, missing, partial, unreadable };
enum class TranscriptLimitReason { fileCount, parsedBytes, wallTime, bucketCount, responseBytes };
enum class TranscriptCostStatus { modelPriced, providerReported, mixedPriced, partiallyPriced, unpriced };
enum class TranscriptPricingStatus { fresh, cached, unavailable };

std::string_view pricingStatusName(TranscriptPricingStatus status);
std::optional<TranscriptPricingStatus> pricingStatusFromName(std::string_view name);

struct TranscriptUsageBucket {
    std::string day;
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    std::string model;
    TranscriptTokenTotals totals;
    std::int64_t apiEquivalentCostUSDMicros = 0;
    std::int64_t cacheSavingsUSDMicros = 0;
    TranscriptCostStatus costStatus = TranscriptCostStatus::unpriced;
    std::int64_t records = 0;
    std::int64_t unpricedRecords = 0;
    std::int64_t distinctSessions = 0;

    friend bool operator==(const TranscriptUsageBucket&, const TranscriptUsageBucket&) = default;
};

struct TranscriptToolUsageBucket {
    std::string day;
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    std::string model;
    std::string tool;
    std::int64_t calls = 0;
    std::int64_t resolvedCalls = 0;
    std::int64_t errorCalls = 0;
    std::int64_t deniedCalls = 0;
    std::int64_t incompleteCalls = 0;

    friend bool operator==(const TranscriptToolUsageBucket&, const TranscriptToolUsageBucket&) = default;
};

struct TranscriptCodeChangeBucket {
    std::string day;
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    std::string model;
    std::int64_t linesAdded = 0;
    std::int64_t linesDeleted = 0;
    std::int64_t measuredFileChanges = 0;
    std::int64_t unmeasuredFileChanges = 0;

    friend bool operator==(const TranscriptCodeChangeBucket&, const TranscriptCodeChangeBucket&) = default;
};

struct TranscriptSourceDiagnostics {
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    TranscriptSourceStatus status = TranscriptSourceStatus::ok;
    std::int64_t discoveredFiles = 0;
    std::int64_t parsedFiles = 0;
    std::int64_t cacheHitFiles = 0;
    std::int64_t skippedFiles = 0;
    std::int64_t parsedBytes = 0;
    std::int64_t malformedRecords = 0;
    std::int64_t distinctSessions = 0;
    std::optional<TranscriptLimitReason> limitReason;
    TranscriptCoverage tokenCoverage = TranscriptCoverage::complete;
    TranscriptCoverage toolCoverage = TranscriptCoverage::notRequested;
    TranscriptCoverage codeChangeCoverage = TranscriptCoverage::notRequested;
};

struct TranscriptScanResult {
    std::string sinceDay;
    std::string untilDay;
    std::string timeZone;
    std::int64_t capturedAtMs = 0;
    std::vector<TranscriptUsageBucket> tokenBuckets;
    std::vector<TranscriptToolUsageBucket> toolBuckets;
    std::vector<TranscriptCodeChangeBucket> codeChangeBuckets;
    std::vector<TranscriptSourceDiagnostics> sources;
    TranscriptPricingStatus pricingStatus = TranscriptPricingStatus::unavailable;
    std::int64_t pricingFetchedAtMs = 0;
    std::int64_t knownModels = 0;
    std::int64_t duplicateRecordsDropped = 0;
    std::int64_t outOfWindowRecords = 0;
    std::int64_t scanDurationMs = 0;
    TranscriptCoverage tokenCoverage = TranscriptCoverage::complete;
    TranscriptCoverage toolCoverage = TranscriptCoverage::notRequested;
    TranscriptCoverage codeChangeCoverage = TranscriptCoverage::notRequested;
};

// US dollars to int64 micro-dollars: 0 for non-positive or non-finite amounts,
// saturating at the largest int64, rounded half away from zero.
std::int64_t usdToMicros(double amountUSD);

}  // namespace tamzil::transcripts
