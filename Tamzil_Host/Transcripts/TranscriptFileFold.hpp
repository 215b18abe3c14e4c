// One transcript file's records folded alone into the day buckets of a window, kept with its cache entry.
#pragma once

#include "Tamzil_Host/Transcripts/TranscriptAggregator.hpp"

#include <cstdint>
#include <vector>

namespace tamzil::transcripts {

// What a file adds to a scan's buckets when nothing of it was seen before: the scan
// merges it in place of folding every record again. It points into the records it was
// made from, so it lives with them and goes when they are replaced.
struct TranscriptFileFold {
    struct UsagePart {
        TranscriptBucketKey key;
        TranscriptTokenTotals totals;
        TranscriptTokenTotals unreportedTotals;
        std::vector<double> reportedCostsUSD;  // in record order: sums of doubles depend on it
        std::int64_t records = 0;
        std::int64_t providerReportedRecords = 0;
        std::vector<TranscriptPrehashedText> sessions;  // distinct
    };
    struct ToolPart {
        TranscriptToolBucketKey key;
        TranscriptMutableToolBucket counts;
    };
    struct ChangePart {
        TranscriptChangeBucketKey key;
        TranscriptMutableChangeBucket counts;
    };

    std::uint64_t windowGeneration = 0;
    // False when a count is negative: saturating sums would then depend on their order.
    bool mergeable = true;
    std::vector<const TranscriptPrehashedText*> identities;  // distinct dedupe identities, in order
    std::int64_t duplicateRecords = 0;
    std::int64_t outOfWindowRecords = 0;
    std::vector<UsagePart> usage;
    std::vector<TranscriptPrehashedText> sessions;  // distinct, of the records that reached a bucket
    std::vector<ToolPart> tools;
    std::vector<ChangePart> changes;
};

TranscriptFileFold makeTranscriptFileFold(const std::vector<TranscriptUsageRecord>& records,
                                          const std::vector<TranscriptToolRecord>& toolRecords,
                                          const std::vector<TranscriptCodeChangeRecord>& codeChangeRecords,
                                          const TranscriptUsageWindow& window, std::uint64_t windowGeneration);

}  // namespace tamzil::transcripts
