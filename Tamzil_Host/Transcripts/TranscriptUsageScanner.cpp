// The scan: discovery, file and byte budgets, cache reuse, the parse phase, the fold and the coverages.
#include "Tamzil_Host/Transcripts/TranscriptUsageScanner.hpp"

#include "Platform/Files/StandardFolders.hpp"
#include "Tamzil_Host/Transcripts/TranscriptAggregator.hpp"
#include "Tamzil_Host/Transcripts/TranscriptDiscovery.hpp"
#include "Tamzil_Host/Transcripts/TranscriptFileFold.hpp"
#include "Tamzil_Host/Transcripts/TranscriptFileParser.hpp"
#include "Tamzil_Host/Transcripts/TranscriptParseOperations.hpp"

#include <set>
#include <unistd.h>

namespace tamzil::transcripts {
namespace {

// The records of one file as the fold reads them: a cache entry or a parse cut by the deadline.
struct FileRecords {
    const TranscriptFileFold* fold;  // none for a parse cut short
    const std::vector<TranscriptUsageRecord>* records;
    const std::vector<TranscriptToolRecord>* toolRecords;
    const std::vector<TranscriptCodeChangeRecord>* codeChangeRecords;
    std::int64_t malformedRecords;
    std::int64_t activityIssues;
};

FileRecords recordsOf(const TranscriptCachedFile& entry, const TranscriptFileFold& fold) {
    return {&fold, &entry.records, &entry.toolRecords, &entry.codeChangeRecords, entry.malformedRecords, entry.activityIssues};
}

FileRecords recordsOf(const TranscriptParseResult& result) {
    return {nullptr, &result.records, &result.toolRecords, &result.codeChangeRecords, result.malformedRecords, result.activityIssues};
}

bool degraded(TranscriptSourceStatus status) {
    return status == TranscriptSourceStatus::partial || status == TranscriptSourceStatus::unreadable;
}

TranscriptCoverage overall(const std::vector<TranscriptSourceDiagnostics>& sources, TranscriptCoverage TranscriptSourceDiagnostics::*kind) {
    if (sources.empty()) return TranscriptCoverage::complete;
    for (const auto& source : sources)
        if (source.*kind == TranscriptCoverage::partial) return TranscriptCoverage::partial;
    for (const auto& source : sources)
        if (source.*kind == TranscriptCoverage::complete) return TranscriptCoverage::complete;
    return sources.front().*kind;
}

bool cacheHit(const TranscriptCachedFile& entry, const TranscriptUsageFile& file, bool includeActivity) {
    return entry.size == file.size && entry.modificationTimeMs == file.modificationTimeMs && entry.provider == file.provider &&
           (!includeActivity || entry.activityParsed);
}

}  // namespace

TranscriptUsageScanner::Options TranscriptUsageScanner::defaultOptions() {
    Options options;
    options.home = platform::StandardFolders::home();
    options.cacheFolder = TranscriptParseCache::defaultFolder();
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    options.parseWidth = transcriptParserWidth(processors > 0 ? static_cast<unsigned>(processors) : 1);
    return options;
}

TranscriptUsageScanner::TranscriptUsageScanner(Options options, host::RemoteLogger& logger)
    : options_(std::move(options)), cache_(options_.cacheFolder, logger, options_.cacheCapBytes) {}

const TranscriptFileFold& TranscriptUsageScanner::foldOf(TranscriptCachedFile& entry, const TranscriptUsageWindow& window) {
    if (!entry.fold || entry.fold->windowGeneration != foldGeneration_)
        entry.fold = std::make_shared<const TranscriptFileFold>(
            makeTranscriptFileFold(entry.records, entry.toolRecords, entry.codeChangeRecords, window, foldGeneration_));
    return *entry.fold;
}

TranscriptScanResult TranscriptUsageScanner::scan(const TranscriptUsageWindow& window, const TranscriptPricingTable& pricing,
                                                  bool includeActivity) {
    // The cache may still be loading on another thread after launch: the scan waits for it,
    // and its budget of time starts after it.
    cache_.load();
    const std::uint64_t startNs = monotonicNowNs();
    const std::uint64_t deadlineNs = startNs + options_.wallTimeBudgetNs;
    const std::int64_t nowMs = wallClockNowMs();

    const std::vector<TranscriptRoot> roots{{TranscriptUsageProvider::claude, options_.home / ".claude" / "projects"},
                                            {TranscriptUsageProvider::codex, options_.home / ".codex" / "sessions"}};
    const std::int64_t cutoffMs = parseDay(window.sinceDay).value_or(0) - discoveryMarginMs;
    auto discovery = discoverTranscripts(roots, cutoffMs);

    // File budget, Claude Code served first.
    std::map<TranscriptUsageProvider, std::vector<TranscriptUsageFile>> selected;
    std::map<TranscriptUsageProvider, TranscriptSourceDiagnostics> diagnostics;
    std::size_t remaining = options_.fileBudget;
    for (TranscriptUsageProvider provider : allTranscriptProviders) {
        auto& found = discovery[provider];
        const std::size_t take = std::min(found.files.size(), remaining);
        selected[provider].assign(found.files.begin(), found.files.begin() + static_cast<std::ptrdiff_t>(take));
        const bool cutShort = found.truncated || take < found.files.size();
        auto& source = diagnostics[provider];
        source.provider = provider;
        source.status = cutShort ? TranscriptSourceStatus::partial : found.status;
        source.discoveredFiles = found.discovered;
        if (cutShort) source.limitReason = TranscriptLimitReason::fileCount;
        remaining -= take;
    }

    // Reuse of unchanged files.
    std::unordered_set<std::string> hits;
    std::vector<TranscriptUsageFile> needParsing;
    for (TranscriptUsageProvider provider : allTranscriptProviders)
        for (const auto& file : selected[provider]) {
            auto* entry = cache_.find(file.path);
            if (entry && cacheHit(*entry, file, includeActivity)) {
                entry->lastAccessMs = nowMs;
                hits.insert(file.path);
            } else {
                needParsing.push_back(file);
            }
        }

    // Byte budget: a smaller file further on may still fit.
    std::set<TranscriptUsageProvider> byteLimited, timedOut, failed, activityIssues;
    std::vector<TranscriptUsageFile> parseList;
    std::int64_t totalBytes = 0;
    for (const auto& file : needParsing) {
        if (file.size < 0 || options_.parsedBytesBudget - file.size < totalBytes) {
            byteLimited.insert(file.provider);
            continue;
        }
        totalBytes += file.size;
        parseList.push_back(file);
    }

    // Each parsed file is folded for the window on the pool too; moving its records into the
    // cache entry keeps them where the fold points.
    if (window.dayBoundaries != foldedDays_) {
        foldedDays_ = window.dayBoundaries;
        ++foldGeneration_;
    }
    const std::uint64_t generation = foldGeneration_;
    TranscriptParseOutcomes outcomes =
        runTranscriptParsePhase(parseList, includeActivity, deadlineNs, options_.parseWidth, [&window, generation](TranscriptStableParse& stable) {
            const auto& result = stable.result;
            stable.fold = std::make_shared<const TranscriptFileFold>(
                makeTranscriptFileFold(result.records, result.toolRecords, result.codeChangeRecords, window, generation));
        });

    std::unordered_map<std::string, std::int64_t> freshBytes;
    std::unordered_map<std::string, std::pair<TranscriptParseResult, std::int64_t>> cutParses;
    std::unordered_set<std::string> changedPaths;
    for (const auto& file : parseList) {
        auto outcome = outcomes.find(file.path);
        if (outcome == outcomes.end()) {
            failed.insert(file.provider);
            continue;
        }
        if (auto* error = std::get_if<std::exception_ptr>(&outcome->second)) {
            failed.insert(file.provider);
            try {
                std::rethrow_exception(*error);
            } catch (const TranscriptParseDeadlineExceeded& deadline) {
                timedOut.insert(file.provider);
                if (deadline.partial()) cutParses.emplace(file.path, std::make_pair(*deadline.partial(), deadline.bytesRead()));
            } catch (const std::exception&) {
                // counted against the source; the file's old cache entry stays as it was
            }
            continue;
        }
        auto& stable = std::get<TranscriptStableParse>(outcome->second);
        TranscriptCachedFile entry{stable.file.size, stable.file.modificationTimeMs, stable.file.provider,
                                   std::move(stable.result.records), std::move(stable.result.toolRecords),
                                   std::move(stable.result.codeChangeRecords), stable.result.malformedRecords,
                                   stable.result.activityIssues, stable.result.activityParsed, nowMs, std::move(stable.fold)};
        cache_.store(file.path, std::move(entry));
        freshBytes[file.path] = stable.file.size;
        changedPaths.insert(file.path);
    }

    TranscriptAggregator tokens(window, pricing);
    TranscriptActivityAggregator activity(window);
    for (TranscriptUsageProvider provider : allTranscriptProviders) {
        auto& source = diagnostics[provider];
        TranscriptTextSet sessions;
        for (const auto& file : selected[provider]) {
            std::optional<FileRecords> records;
            if (auto cut = cutParses.find(file.path); cut != cutParses.end()) {
                ++source.parsedFiles;
                source.parsedBytes = saturatingAdd(source.parsedBytes, cut->second.second);
                records = recordsOf(cut->second.first);
            } else if (auto fresh = freshBytes.find(file.path); fresh != freshBytes.end()) {
                ++source.parsedFiles;
                source.parsedBytes = saturatingAdd(source.parsedBytes, fresh->second);
                auto& entry = *cache_.find(file.path);
                records = recordsOf(entry, foldOf(entry, window));
            } else if (hits.count(file.path)) {
                ++source.cacheHitFiles;
                auto& entry = *cache_.find(file.path);
                records = recordsOf(entry, foldOf(entry, window));
            } else {
                ++source.skippedFiles;
                continue;
            }
            source.malformedRecords = saturatingAdd(source.malformedRecords, records->malformedRecords);
            if (records->records->empty()) {
                ++source.skippedFiles;
            } else if (records->fold && tokens.merge(*records->fold)) {
                sessions.insert(records->fold->sessions.begin(), records->fold->sessions.end());
            } else {
                for (const auto& record : *records->records)
                    if (tokens.add(record) && record.sessionKey) sessions.insert(*record.sessionKey);
            }
            if (includeActivity) {
                if (records->activityIssues > 0) activityIssues.insert(provider);
                if (!records->fold || !activity.merge(*records->fold)) {
                    for (const auto& tool : *records->toolRecords) activity.addTool(tool);
                    for (const auto& change : *records->codeChangeRecords) activity.addChange(change);
                }
            }
        }
        source.distinctSessions = static_cast<std::int64_t>(sessions.size());
        if (byteLimited.count(provider)) {
            source.status = TranscriptSourceStatus::partial;
            source.limitReason = TranscriptLimitReason::parsedBytes;
        } else if (timedOut.count(provider)) {
            source.status = TranscriptSourceStatus::partial;
            source.limitReason = TranscriptLimitReason::wallTime;
        } else if (failed.count(provider) && source.status == TranscriptSourceStatus::ok) {
            source.status = TranscriptSourceStatus::partial;
        }
    }

    if (tokens.hitBucketLimit())
        for (TranscriptUsageProvider provider : allTranscriptProviders) {
            auto& source = diagnostics[provider];
            if (source.status != TranscriptSourceStatus::ok) continue;
            source.status = TranscriptSourceStatus::partial;
            source.limitReason = TranscriptLimitReason::bucketCount;
        }

    TranscriptScanResult result;
    for (TranscriptUsageProvider provider : allTranscriptProviders) {
        auto& source = diagnostics[provider];
        const bool isDegraded = degraded(source.status);
        source.tokenCoverage = isDegraded ? TranscriptCoverage::partial : TranscriptCoverage::complete;
        TranscriptCoverage activityCoverage = TranscriptCoverage::notRequested;
        if (includeActivity)
            activityCoverage = isDegraded || activity.hitBucketLimit() || activityIssues.count(provider) ? TranscriptCoverage::partial
                                                                                                         : TranscriptCoverage::complete;
        source.toolCoverage = source.codeChangeCoverage = activityCoverage;
        result.sources.push_back(source);
    }

    result.tokenBuckets = tokens.orderedUsageBuckets();
    if (includeActivity) {
        result.toolBuckets = activity.orderedToolBuckets();
        result.codeChangeBuckets = activity.orderedChangeBuckets();
    }
    // Only now: the full write may evict entries of this very scan, which the fold above read
    // and the aggregators still point into.
    if (!changedPaths.empty()) cache_.persist(changedPaths);

    const std::uint64_t endNs = monotonicNowNs();
    result.scanDurationMs = static_cast<std::int64_t>((endNs - startNs) / 1'000'000);
    result.capturedAtMs = wallClockNowMs();
    result.sinceDay = window.sinceDay;
    result.untilDay = window.untilDay;
    result.timeZone = window.timeZone;
    result.pricingStatus = pricing.snapshot.status;
    result.pricingFetchedAtMs = pricing.snapshot.fetchedAtMs;
    result.knownModels = static_cast<std::int64_t>(pricing.snapshot.rates.size());
    result.duplicateRecordsDropped = tokens.duplicateRecordsDropped();
    result.outOfWindowRecords = tokens.outOfWindowRecords();
    result.tokenCoverage = overall(result.sources, &TranscriptSourceDiagnostics::tokenCoverage);
    result.toolCoverage = overall(result.sources, &TranscriptSourceDiagnostics::toolCoverage);
    result.codeChangeCoverage = overall(result.sources, &TranscriptSourceDiagnostics::codeChangeCoverage);
    return result;
}

}  // namespace tamzil::transcripts
