// Daily token buckets with their API-equivalent cost, and daily tool-call and code-change buckets.
#pragma once

#include "Tamzil_Host/Transcripts/TranscriptPricingTable.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageModel.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageWindow.hpp"

#include <memory_resource>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tamzil::transcripts {

inline constexpr std::size_t maxBucketsPerMap = 10'000;

struct TranscriptFileFold;

using TranscriptTextSet = std::unordered_set<TranscriptPrehashedText, TranscriptPrehashedText::Hash>;

struct TranscriptBucketKey {
    std::int64_t dayIndex = 0;
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    TranscriptPrehashedText model;

    friend bool operator==(const TranscriptBucketKey&, const TranscriptBucketKey&) = default;
    struct Hash {
        std::size_t operator()(const TranscriptBucketKey& key) const;
    };
};
using TranscriptChangeBucketKey = TranscriptBucketKey;

struct TranscriptToolBucketKey {
    std::int64_t dayIndex = 0;
    TranscriptUsageProvider provider = TranscriptUsageProvider::claude;
    TranscriptPrehashedText model;
    TranscriptPrehashedText tool;

    friend bool operator==(const TranscriptToolBucketKey&, const TranscriptToolBucketKey&) = default;
    struct Hash {
        std::size_t operator()(const TranscriptToolBucketKey& key) const;
    };
};

struct TranscriptMutableBucket {
    TranscriptTokenTotals totals;
    TranscriptTokenTotals unreportedTotals;  // tokens that model prices apply to
    double reportedCostUSD = 0;
    std::int64_t records = 0;
    std::int64_t providerReportedRecords = 0;
    TranscriptTextSet sessions;

    void add(const TranscriptUsageRecord& record);
};

struct TranscriptMutableToolBucket {
    std::int64_t resolved = 0;  // errors and denials included
    std::int64_t errors = 0;
    std::int64_t denied = 0;
    std::int64_t incomplete = 0;

    void add(TranscriptToolOutcome outcome);
    void add(const TranscriptMutableToolBucket& other);
};

struct TranscriptMutableChangeBucket {
    std::int64_t linesAdded = 0;
    std::int64_t linesDeleted = 0;
    std::int64_t measuredFileChanges = 0;
    std::int64_t unmeasuredFileChanges = 0;

    void add(const TranscriptCodeChangeRecord& record);
    // Saturating line sums, so only as the records one by one when no count is negative.
    void add(const TranscriptMutableChangeBucket& other);
};

class TranscriptAggregator {
public:
    TranscriptAggregator(const TranscriptUsageWindow& window, const TranscriptPricingTable& pricing) : window_(window), pricing_(pricing) {}

    // True when the record reached a bucket: not a duplicate, inside the window, not refused at the limit.
    bool add(const TranscriptUsageRecord& record);
    // Adds a file's fold as adding its records one by one would, or changes nothing and
    // returns false when it cannot: an identity already seen, or the bucket limit in reach.
    // The fold's records must outlive the aggregator: their identities are kept by address.
    bool merge(const TranscriptFileFold& fold);
    std::vector<TranscriptUsageBucket> orderedUsageBuckets() const;

    std::int64_t duplicateRecordsDropped() const { return duplicateRecordsDropped_; }
    std::int64_t outOfWindowRecords() const { return outOfWindowRecords_; }
    bool hitBucketLimit() const { return hitBucketLimit_; }

    TranscriptUsageBucket makeBucket(const TranscriptBucketKey& key, const TranscriptMutableBucket& bucket) const;

private:
    const TranscriptUsageWindow& window_;
    const TranscriptPricingTable& pricing_;
    std::unordered_map<TranscriptBucketKey, TranscriptMutableBucket, TranscriptBucketKey::Hash> buckets_;
    bool seen(const TranscriptPrehashedText& identity) const;

    TranscriptTextSet seen_;
    // The identities of merged folds, by address and without a copy or an allocation each.
    struct AddressHash {
        std::size_t operator()(const TranscriptPrehashedText* text) const { return text->cachedHash(); }
    };
    struct SameText {
        bool operator()(const TranscriptPrehashedText* a, const TranscriptPrehashedText* b) const { return *a == *b; }
    };
    std::pmr::monotonic_buffer_resource arena_;
    std::pmr::unordered_set<const TranscriptPrehashedText*, AddressHash, SameText> mergedIdentities_{&arena_};
    std::int64_t duplicateRecordsDropped_ = 0;
    std::int64_t outOfWindowRecords_ = 0;
    bool hitBucketLimit_ = false;
};

class TranscriptActivityAggregator {
public:
    explicit TranscriptActivityAggregator(const TranscriptUsageWindow& window) : window_(window) {}

    void addTool(const TranscriptToolRecord& record);
    void addChange(const TranscriptCodeChangeRecord& record);
    // As the file's records one by one, or nothing and false when the bucket limit is in reach.
    bool merge(const TranscriptFileFold& fold);
    std::vector<TranscriptToolUsageBucket> orderedToolBuckets() const;
    std::vector<TranscriptCodeChangeBucket> orderedChangeBuckets() const;
    bool hitBucketLimit() const { return hitBucketLimit_; }

private:
    const TranscriptUsageWindow& window_;
    std::unordered_map<TranscriptToolBucketKey, TranscriptMutableToolBucket, TranscriptToolBucketKey::Hash> toolBuckets_;
    std::unordered_map<TranscriptChangeBucketKey, TranscriptMutableChangeBucket, TranscriptChangeBucketKey::Hash> changeBuckets_;
    bool hitBucketLimit_ = false;
};

}  // namespace tamzil::transcripts
