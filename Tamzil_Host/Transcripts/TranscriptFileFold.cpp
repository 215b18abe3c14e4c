// Folding one file's records alone, with the same rules the scan's aggregators apply record by record.
#include "Tamzil_Host/Transcripts/TranscriptFileFold.hpp"

#include <cmath>
#include <unordered_map>

namespace tamzil::transcripts {
namespace {

bool nonNegative(const TranscriptTokenTotals& t) {
    return t.uncachedInputTokens >= 0 && t.cachedInputTokens >= 0 && t.cacheCreationTokens >= 0 && t.outputTokens >= 0 &&
           t.reasoningTokens >= 0;
}

// The part of a key, made on first use in record order.
template <typename Part, typename Key, typename Hash>
Part& partOf(std::vector<Part>& parts, std::unordered_map<Key, std::size_t, Hash>& positions, Key key) {
    auto [it, added] = positions.try_emplace(std::move(key), parts.size());
    if (added) {
        parts.emplace_back();
        parts.back().key = it->first;
    }
    return parts[it->second];
}

void addSession(std::vector<TranscriptPrehashedText>& sessions, TranscriptTextSet& seen, const TranscriptPrehashedText& session) {
    if (seen.insert(session).second) sessions.push_back(session);
}

}  // namespace

TranscriptFileFold makeTranscriptFileFold(const std::vector<TranscriptUsageRecord>& records,
                                          const std::vector<TranscriptToolRecord>& toolRecords,
                                          const std::vector<TranscriptCodeChangeRecord>& codeChangeRecords,
                                          const TranscriptUsageWindow& window, std::uint64_t windowGeneration) {
    TranscriptFileFold fold;
    fold.windowGeneration = windowGeneration;

    std::unordered_map<TranscriptBucketKey, std::size_t, TranscriptBucketKey::Hash> usagePositions;
    std::vector<TranscriptTextSet> partSessions;
    TranscriptTextSet identities, sessions;
    for (const auto& record : records) {
        if (!nonNegative(record.totals)) fold.mergeable = false;
        if (record.dedupeIdentity) {
            if (!identities.insert(*record.dedupeIdentity).second) {
                ++fold.duplicateRecords;
                continue;
            }
            fold.identities.push_back(&*record.dedupeIdentity);
        }
        const auto day = window.dayIndex(record.timestampMs);
        if (!day) {
            ++fold.outOfWindowRecords;
            continue;
        }
        auto& part = partOf(fold.usage, usagePositions, TranscriptBucketKey{static_cast<std::int64_t>(*day), record.provider, record.modelKey});
        partSessions.resize(fold.usage.size());
        part.totals.add(record.totals);
        ++part.records;
        if (record.reportedCostUSD && std::isfinite(*record.reportedCostUSD)) {
            part.reportedCostsUSD.push_back(*record.reportedCostUSD);
            ++part.providerReportedRecords;
        } else {
            part.unreportedTotals.add(record.totals);
        }
        if (record.sessionKey) {
            addSession(part.sessions, partSessions[static_cast<std::size_t>(&part - fold.usage.data())], *record.sessionKey);
            addSession(fold.sessions, sessions, *record.sessionKey);
        }
    }

    std::unordered_map<TranscriptToolBucketKey, std::size_t, TranscriptToolBucketKey::Hash> toolPositions;
    for (const auto& record : toolRecords) {
        const auto day = window.dayIndex(record.timestampMs);
        if (!day) continue;
        partOf(fold.tools, toolPositions, TranscriptToolBucketKey{static_cast<std::int64_t>(*day), record.provider, record.modelKey, record.toolKey})
            .counts.add(record.outcome);
    }

    std::unordered_map<TranscriptChangeBucketKey, std::size_t, TranscriptChangeBucketKey::Hash> changePositions;
    for (const auto& record : codeChangeRecords) {
        const auto day = window.dayIndex(record.timestampMs);
        if (!day) continue;
        if (record.linesAdded < 0 || record.linesDeleted < 0) fold.mergeable = false;
        partOf(fold.changes, changePositions, TranscriptChangeBucketKey{static_cast<std::int64_t>(*day), record.provider, record.modelKey})
            .counts.add(record);
    }
    return fold;
}

}  // namespace tamzil::transcripts
