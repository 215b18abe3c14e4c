// One scan of the agents' transcripts into daily buckets, with per-source diagnostics and budgets.
#pragma once

#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Transcripts/TranscriptParseCache.hpp"
#include "Tamzil_Host/Transcripts/TranscriptPricingTable.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageWindow.hpp"

#include <filesystem>

namespace tamzil::transcripts {

class TranscriptUsageScanner {
public:
    struct Options {
        std::filesystem::path home;
        std::filesystem::path cacheFolder;  // holds transcripts.json and transcripts-delta.json
        unsigned parseWidth = 1;
        std::size_t fileBudget = 20'000;
        std::int64_t parsedBytesBudget = 4'294'967'296;
        std::uint64_t wallTimeBudgetNs = 15'000'000'000;
        std::int64_t cacheCapBytes = TranscriptParseCache::maxFileBytes;
    };
    static constexpr std::int64_t discoveryMarginMs = 129'600'000;  // 36 h before the first day's UTC midnight

    // HOME, the caches folder and half the active processors (at most 5).
    static Options defaultOptions();

    // Reads nothing yet: the parse cache is loaded by loadCache() or else by the first scan.
    TranscriptUsageScanner(Options options, host::RemoteLogger& logger);

    // Blocking: may run on another thread than the scans, and a scan that comes meanwhile waits for it.
    void loadCache() { cache_.load(); }
    // Blocking and never failing: run it off the I/O threads, one scan at a time.
    TranscriptScanResult scan(const TranscriptUsageWindow& window, const TranscriptPricingTable& pricing, bool includeActivity);

    TranscriptParseCache& cache() { return cache_; }
    const Options& options() const { return options_; }

private:
    const TranscriptFileFold& foldOf(TranscriptCachedFile& entry, const TranscriptUsageWindow& window);

    Options options_;
    TranscriptParseCache cache_;
    // The days the cache entries' folds were made for, and their generation.
    std::vector<TranscriptUsageDayBoundary> foldedDays_;
    std::uint64_t foldGeneration_ = 0;
};

}  // namespace tamzil::transcripts
