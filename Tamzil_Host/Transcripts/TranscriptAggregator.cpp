// Folding records into day buckets, pricing token buckets and the order of every bucket list.
#include "Tamzil_Host/Transcripts/TranscriptAggregator.hpp"

#include "Tamzil_Host/Transcripts/TranscriptFileFold.hpp"
#include "Tamzil_Host/Transcripts/TranscriptText.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace tamzil::transcripts {
namespace {

std::size_t combine(std::size_t seed, std::size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); }

std::size_t providerHash(TranscriptUsageProvider provider) {
    static const std::size_t claude = std::hash<std::string_view>{}(providerName(TranscriptUsageProvider::claude));
    static const std::size_t codex = std::hash<std::string_view>{}(providerName(TranscriptUsageProvider::codex));
    return provider == TranscriptUsageProvider::claude ? claude : codex;
}

// Day texts, then provider names, then the given texts, each in composed text order.
template <typename Bucket, typename... Texts>
bool bucketLess(const Bucket& a, const Bucket& b, Texts Bucket::*... texts) {
    if (int c = a.day.compare(b.day)) return c < 0;
    if (int c = providerName(a.provider).compare(providerName(b.provider))) return c < 0;
    for (auto text : {texts...})
        if (int c = compareComposed(a.*text, b.*text)) return c < 0;
    return false;
}

// True when the parts' keys that the map lacks still fit under the limit.
template <typename Map, typename Parts>
bool fitsUnderLimit(const Map& buckets, const Parts& parts) {
    if (buckets.size() + parts.size() <= maxBucketsPerMap) return true;
    std::size_t added = 0;
    for (const auto& part : parts)
        if (!buckets.count(part.key)) ++added;
    return buckets.size() + added <= maxBucketsPerMap;
}

}  // namespace

std::size_t TranscriptBucketKey::Hash::operator()(const TranscriptBucketKey& key) const {
    return combine(combine(std::hash<std::int64_t>{}(key.dayIndex), providerHash(key.provider)), key.model.cachedHash());
}

std::size_t TranscriptToolBucketKey::Hash::operator()(const TranscriptToolBucketKey& key) const {
    return combine(combine(combine(std::hash<std::int64_t>{}(key.dayIndex), providerHash(key.provider)), key.model.cachedHash()),
                   key.tool.cachedHash());
}

void TranscriptMutableBucket::add(const TranscriptUsageRecord& record) {
    totals.add(record.totals);
    ++records;
    if (record.reportedCostUSD && std::isfinite(*record.reportedCostUSD)) {
        reportedCostUSD += *record.reportedCostUSD;
        ++providerReportedRecords;
    } else {
        unreportedTotals.add(record.totals);
    }
    if (record.sessionKey) sessions.insert(*record.sessionKey);
}

bool TranscriptAggregator::seen(const TranscriptPrehashedText& identity) const {
    return mergedIdentities_.count(&identity) || seen_.count(identity);
}

void TranscriptMutableToolBucket::add(TranscriptToolOutcome outcome) {
    switch (outcome) {
        case TranscriptToolOutcome::resolved: ++resolved; break;
        case TranscriptToolOutcome::error: ++resolved; ++errors; break;
        case TranscriptToolOutcome::denied: ++resolved; ++denied; break;
        case TranscriptToolOutcome::incomplete: ++incomplete; break;
    }
}

void TranscriptMutableToolBucket::add(const TranscriptMutableToolBucket& other) {
    resolved += other.resolved;
    errors += other.errors;
    denied += other.denied;
    incomplete += other.incomplete;
}

void TranscriptMutableChangeBucket::add(const TranscriptCodeChangeRecord& record) {
    if (record.measured) {
        linesAdded = saturatingAdd(linesAdded, record.linesAdded);
        linesDeleted = saturatingAdd(linesDeleted, record.linesDeleted);
        ++measuredFileChanges;
    } else {
        ++unmeasuredFileChanges;
    }
}

void TranscriptMutableChangeBucket::add(const TranscriptMutableChangeBucket& other) {
    linesAdded = saturatingAdd(linesAdded, other.linesAdded);
    linesDeleted = saturatingAdd(linesDeleted, other.linesDeleted);
    measuredFileChanges += other.measuredFileChanges;
    unmeasuredFileChanges += other.unmeasuredFileChanges;
}

bool TranscriptAggregator::add(const TranscriptUsageRecord& record) {
    if (record.dedupeIdentity && (mergedIdentities_.count(&*record.dedupeIdentity) || !seen_.insert(*record.dedupeIdentity).second)) {
        ++duplicateRecordsDropped_;
        return false;
    }
    const auto day = window_.dayIndex(record.timestampMs);
    if (!day) {
        ++outOfWindowRecords_;
        return false;
    }
    TranscriptBucketKey key{static_cast<std::int64_t>(*day), record.provider, record.modelKey};
    auto bucket = buckets_.find(key);
    if (bucket == buckets_.end()) {
        if (buckets_.size() >= maxBucketsPerMap) {
            hitBucketLimit_ = true;
            return false;
        }
        bucket = buckets_.emplace(std::move(key), TranscriptMutableBucket{}).first;
    }
    bucket->second.add(record);
    return true;
}

bool TranscriptAggregator::merge(const TranscriptFileFold& fold) {
    if (!fold.mergeable || !fitsUnderLimit(buckets_, fold.usage)) return false;
    for (const TranscriptPrehashedText* identity : fold.identities)
        if (seen(*identity)) return false;
    mergedIdentities_.insert(fold.identities.begin(), fold.identities.end());
    duplicateRecordsDropped_ += fold.duplicateRecords;
    outOfWindowRecords_ += fold.outOfWindowRecords;
    for (const auto& part : fold.usage) {
        auto& bucket = buckets_[part.key];
        // Counts are not negative here, so saturating sums come out as record by record.
        bucket.totals.add(part.totals);
        bucket.unreportedTotals.add(part.unreportedTotals);
        for (double cost : part.reportedCostsUSD) bucket.reportedCostUSD += cost;
        bucket.records += part.records;
        bucket.providerReportedRecords += part.providerReportedRecords;
        bucket.sessions.insert(part.sessions.begin(), part.sessions.end());
    }
    return true;
}

TranscriptUsageBucket TranscriptAggregator::makeBucket(const TranscriptBucketKey& key, const TranscriptMutableBucket& bucket) const {
    TranscriptUsageBucket out;
    out.day = window_.dayBoundaries[static_cast<std::size_t>(key.dayIndex)].day;
    out.provider = key.provider;
    out.model = key.model.value();
    out.totals = bucket.totals;
    out.records = bucket.records;
    out.distinctSessions = static_cast<std::int64_t>(bucket.sessions.size());

    double cost = bucket.reportedCostUSD;
    double savings = 0;
    const auto rate = pricing_.rate(out.model);
    if (rate) {
        const auto& t = bucket.unreportedTotals;
        const double price = (static_cast<double>(t.cachedInputTokens) * rate->cacheReadCostPerToken +
                              static_cast<double>(t.uncachedInputTokens) * rate->inputCostPerToken) +
                             static_cast<double>(t.cacheCreationTokens) * rate->cacheCreationCostPerToken +
                             static_cast<double>(t.outputTokens) * rate->outputCostPerToken;
        cost += price;
        const double perTokenSaving = rate->inputCostPerToken - rate->cacheReadCostPerToken;
        if (perTokenSaving >= 0) savings = perTokenSaving * static_cast<double>(bucket.totals.cachedInputTokens);
    }

    const std::int64_t r = bucket.records, p = bucket.providerReportedRecords;
    if (p == r) {
        out.costStatus = TranscriptCostStatus::providerReported;
    } else if (rate) {
        out.costStatus = p == 0 ? TranscriptCostStatus::modelPriced : TranscriptCostStatus::mixedPriced;
    } else {
        out.costStatus = p == 0 ? TranscriptCostStatus::unpriced : TranscriptCostStatus::partiallyPriced;
        out.unpricedRecords = r - p;
    }
    out.apiEquivalentCostUSDMicros = usdToMicros(cost);
    out.cacheSavingsUSDMicros = usdToMicros(savings);
    return out;
}

std::vector<TranscriptUsageBucket> TranscriptAggregator::orderedUsageBuckets() const {
    std::vector<TranscriptUsageBucket> out;
    out.reserve(buckets_.size());
    for (const auto& [key, bucket] : buckets_) out.push_back(makeBucket(key, bucket));
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return bucketLess(a, b, &TranscriptUsageBucket::model); });
    return out;
}

void TranscriptActivityAggregator::addTool(const TranscriptToolRecord& record) {
    const auto day = window_.dayIndex(record.timestampMs);
    if (!day) return;
    TranscriptToolBucketKey key{static_cast<std::int64_t>(*day), record.provider, record.modelKey, record.toolKey};
    auto bucket = toolBuckets_.find(key);
    if (bucket == toolBuckets_.end()) {
        if (toolBuckets_.size() >= maxBucketsPerMap) {
            hitBucketLimit_ = true;
            return;
        }
        bucket = toolBuckets_.emplace(std::move(key), TranscriptMutableToolBucket{}).first;
    }
    bucket->second.add(record.outcome);
}

void TranscriptActivityAggregator::addChange(const TranscriptCodeChangeRecord& record) {
    const auto day = window_.dayIndex(record.timestampMs);
    if (!day) return;
    TranscriptChangeBucketKey key{static_cast<std::int64_t>(*day), record.provider, record.modelKey};
    auto bucket = changeBuckets_.find(key);
    if (bucket == changeBuckets_.end()) {
        if (changeBuckets_.size() >= maxBucketsPerMap) {
            hitBucketLimit_ = true;
            return;
        }
        bucket = changeBuckets_.emplace(std::move(key), TranscriptMutableChangeBucket{}).first;
    }
    bucket->second.add(record);
}

bool TranscriptActivityAggregator::merge(const TranscriptFileFold& fold) {
    if (!fold.mergeable || !fitsUnderLimit(toolBuckets_, fold.tools) || !fitsUnderLimit(changeBuckets_, fold.changes)) return false;
    for (const auto& part : fold.tools) toolBuckets_[part.key].add(part.counts);
    for (const auto& part : fold.changes) changeBuckets_[part.key].add(part.counts);
    return true;
}

std::vector<TranscriptToolUsageBucket> TranscriptActivityAggregator::orderedToolBuckets() const {
    std::vector<TranscriptToolUsageBucket> out;
    out.reserve(toolBuckets_.size());
    for (const auto& [key, c] : toolBuckets_)
        out.push_back({window_.dayBoundaries[static_cast<std::size_t>(key.dayIndex)].day, key.provider, key.model.value(),
                       key.tool.value(), c.resolved + c.incomplete, c.resolved, c.errors, c.denied, c.incomplete});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return bucketLess(a, b, &TranscriptToolUsageBucket::model, &TranscriptToolUsageBucket::tool);
    });
    return out;
}

std::vector<TranscriptCodeChangeBucket> TranscriptActivityAggregator::orderedChangeBuckets() const {
    std::vector<TranscriptCodeChangeBucket> out;
    out.reserve(changeBuckets_.size());
    for (const auto& [key, c] : changeBuckets_)
        out.push_back({window_.dayBoundaries[static_cast<std::size_t>(key.dayIndex)].day, key.provider, key.model.value(),
                       c.linesAdded, c.linesDeleted, c.measuredFileChanges, c.unmeasuredFileChanges});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return bucketLess(a, b, &TranscriptCodeChangeBucket::model); });
    return out;
}

}  // namespace tamzil::transcripts
