// Copies, enumeration rules and 32-bit clamps of the transcript usage reply.
#include "Tamzil_Host/Transcripts/TranscriptWireBuckets.hpp"

#include <algorithm>
#include <limits>

namespace tamzil::transcripts {

std::int32_t clampTo32Bits(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

agentpb::TranscriptUsageCoverage wireCoverage(TranscriptCoverage coverage) {
    return static_cast<agentpb::TranscriptUsageCoverage>(static_cast<int>(coverage));
}

std::string coverageLogName(agentpb::TranscriptUsageCoverage coverage) {
    switch (coverage) {
        case agentpb::TRANSCRIPT_USAGE_COVERAGE_NOT_REQUESTED: return "notRequested";
        case agentpb::TRANSCRIPT_USAGE_COVERAGE_COMPLETE: return "complete";
        case agentpb::TRANSCRIPT_USAGE_COVERAGE_PARTIAL: return "partial";
        default: return "unspecified";
    }
}

agentpb::TranscriptUsageBucket makeUsageBucket(const TranscriptUsageBucket& bucket) {
    agentpb::TranscriptUsageBucket out;
    out.set_day(bucket.day);
    out.set_provider(std::string(providerName(bucket.provider)));
    out.set_model(bucket.model);
    auto* totals = out.mutable_totals();
    totals->set_uncached_input_tokens(bucket.totals.uncachedInputTokens);
    totals->set_cached_input_tokens(bucket.totals.cachedInputTokens);
    totals->set_cache_creation_tokens(bucket.totals.cacheCreationTokens);
    totals->set_output_tokens(bucket.totals.outputTokens);
    totals->set_reasoning_tokens(bucket.totals.reasoningTokens);
    out.set_api_equivalent_cost_usd_micros(bucket.apiEquivalentCostUSDMicros);
    out.set_cache_savings_usd_micros(bucket.cacheSavingsUSDMicros);
    out.set_cost_status(static_cast<agentpb::TranscriptUsageCostStatus>(static_cast<int>(bucket.costStatus) + 1));
    out.set_records(bucket.records);
    out.set_unpriced_records(bucket.unpricedRecords);
    out.set_distinct_sessions(bucket.distinctSessions);
    return out;
}

agentpb::TranscriptToolUsageBucket makeToolUsageBucket(const TranscriptToolUsageBucket& bucket) {
    agentpb::TranscriptToolUsageBucket out;
    out.set_day(bucket.day);
    out.set_provider(std::string(providerName(bucket.provider)));
    out.set_model(bucket.model);
    out.set_tool(bucket.tool);
    out.set_calls(bucket.calls);
    out.set_resolved_calls(bucket.resolvedCalls);
    out.set_error_calls(bucket.errorCalls);
    out.set_denied_calls(bucket.deniedCalls);
    out.set_incomplete_calls(bucket.incompleteCalls);
    return out;
}

agentpb::TranscriptCodeChangeBucket makeCodeChangeBucket(const TranscriptCodeChangeBucket& bucket) {
    agentpb::TranscriptCodeChangeBucket out;
    out.set_day(bucket.day);
    out.set_provider(std::string(providerName(bucket.provider)));
    out.set_model(bucket.model);
    out.set_lines_added(bucket.linesAdded);
    out.set_lines_deleted(bucket.linesDeleted);
    out.set_measured_file_changes(bucket.measuredFileChanges);
    out.set_unmeasured_file_changes(bucket.unmeasuredFileChanges);
    return out;
}

agentpb::TranscriptUsageSource makeUsageSource(const TranscriptSourceDiagnostics& source) {
    agentpb::TranscriptUsageSource out;
    out.set_provider(std::string(providerName(source.provider)));
    out.set_status(static_cast<agentpb::TranscriptUsageSourceStatus>(static_cast<int>(source.status) + 1));
    out.set_discovered_files(clampTo32Bits(source.discoveredFiles));
    out.set_parsed_files(clampTo32Bits(source.parsedFiles));
    out.set_cache_hit_files(clampTo32Bits(source.cacheHitFiles));
    out.set_skipped_files(clampTo32Bits(source.skippedFiles));
    out.set_parsed_bytes(source.parsedBytes);
    out.set_malformed_records(source.malformedRecords);
    out.set_distinct_sessions(source.distinctSessions);
    out.set_limit_reason(source.limitReason
                             ? static_cast<agentpb::TranscriptUsageLimitReason>(static_cast<int>(*source.limitReason) + 1)
                             : agentpb::TRANSCRIPT_USAGE_LIMIT_REASON_UNSPECIFIED);
    out.set_token_coverage(wireCoverage(source.tokenCoverage));
    out.set_tool_coverage(wireCoverage(source.toolCoverage));
    out.set_code_change_coverage(wireCoverage(source.codeChangeCoverage));
    return out;
}

agentpb::TranscriptUsageResponse makeUsageResponse(const TranscriptScanResult& scan) {
    agentpb::TranscriptUsageResponse out;
    out.set_since_day(scan.sinceDay);
    out.set_until_day(scan.untilDay);
    out.set_time_zone(scan.timeZone);
    out.set_captured_at_ms(scan.capturedAtMs);
    for (const auto& bucket : scan.tokenBuckets) *out.add_token_usage() = makeUsageBucket(bucket);
    out.set_token_coverage(wireCoverage(scan.tokenCoverage));
    for (const auto& bucket : scan.toolBuckets) *out.add_tool_usage() = makeToolUsageBucket(bucket);
    out.set_tool_coverage(wireCoverage(scan.toolCoverage));
    for (const auto& bucket : scan.codeChangeBuckets) *out.add_code_changes() = makeCodeChangeBucket(bucket);
    out.set_code_change_coverage(wireCoverage(scan.codeChangeCoverage));
    for (const auto& source : scan.sources) *out.add_sources() = makeUsageSource(source);
    auto* pricing = out.mutable_pricing();
    pricing->set_status(static_cast<agentpb::TranscriptUsagePricingStatus>(static_cast<int>(scan.pricingStatus) + 1));
    pricing->set_fetched_at_ms(scan.pricingFetchedAtMs);
    pricing->set_known_models(clampTo32Bits(scan.knownModels));
    out.set_duplicate_records_dropped(scan.duplicateRecordsDropped);
    out.set_out_of_window_records(scan.outOfWindowRecords);
    out.set_scan_duration_ms(scan.scanDurationMs);
    return out;
}

}  // namespace tamzil::transcripts
