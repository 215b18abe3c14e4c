// The transcript usage service: validation, the report cache, the scan off the I/O threads and response fitting.
#include "Tamzil_Host/Transcripts/AgentTranscriptUsageService.hpp"
#include "TamzilBus/RunOn.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"

#include "TamzilBus/BusError.hpp"
#include "Tamzil_Host/Transcripts/TranscriptFileParser.hpp"
#include "Tamzil_Host/Transcripts/TranscriptWireBuckets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::transcripts {
namespace asio = boost::asio;
using v1::agent::TranscriptUsageRequest;
using v1::agent::TranscriptUsageResponse;

namespace {

std::size_t encodedSize(const TranscriptUsageResponse& response) {
    std::string bytes;
    if (!response.SerializeToString(&bytes)) return 0;
    return bytes.size();
}

// Removes the first quarter (at least one entry) of a list, in the scanner's order.
template <typename Repeated>
void cut(Repeated& list) {
    const int n = list.size();
    const int k = n < 5 ? 1 : n / 4;
    list.DeleteSubrange(0, std::min(k, n));
}

}  // namespace

std::shared_ptr<AgentTranscriptUsageService> AgentTranscriptUsageService::create(asio::any_io_executor executor, host::RemoteLogger& logger,
                                                                                 std::shared_ptr<TranscriptUsagePricingStore> pricing,
                                                                                 TranscriptUsageScanner::Options scannerOptions,
                                                                                 Clocks clocks) {
    return std::shared_ptr<AgentTranscriptUsageService>(
        new AgentTranscriptUsageService(std::move(executor), logger, std::move(pricing), std::move(scannerOptions), std::move(clocks)));
}

AgentTranscriptUsageService::AgentTranscriptUsageService(asio::any_io_executor executor, host::RemoteLogger& logger,
                                                         std::shared_ptr<TranscriptUsagePricingStore> pricing,
                                                         TranscriptUsageScanner::Options scannerOptions, Clocks clocks)
    : strand_(asio::make_strand(executor)),
      logger_(logger),
      pricing_(std::move(pricing)),
      clocks_(std::move(clocks)),
      scanner_(std::move(scannerOptions), logger) {
    if (!clocks_.monotonicNs) clocks_.monotonicNs = &monotonicNowNs;
    if (!clocks_.wallMs) clocks_.wallMs = &wallClockNowMs;
    // Here, where the service is made off the I/O threads: a report's window check, which runs
    // on them, then finds the system's zone read already.
    loadSystemTimeZone();
    // The service is made while the host launches: the parse cache, which grows with the user's
    // history, loads on the scan thread instead, ahead of any scan. The destructor joins it.
    asio::post(*scanThread_, [this] { scanner_.loadCache(); });
}

AgentTranscriptUsageService::~AgentTranscriptUsageService() { scanThread_->join(); }

asio::awaitable<TranscriptUsageResponse> AgentTranscriptUsageService::report(TranscriptUsageRequest request) {
    return bus::runOn(strand_, reportOnService(shared_from_this(), std::move(request)));
}

asio::awaitable<TranscriptUsageResponse> AgentTranscriptUsageService::reportOnService(std::shared_ptr<AgentTranscriptUsageService> self,
                                                                                      TranscriptUsageRequest request) {
    std::optional<TranscriptUsageWindow> validated;
    try {
        validated = validateWindow(request.since_day(), request.until_day(), request.time_zone(), self->clocks_.wallMs());
    } catch (const TranscriptUsageValidationError& error) {
        throw bus::BusError::application(error.message(), bus::BusErrorCode::invalidArgument);
    }
    TranscriptUsageWindow window = std::move(*validated);
    const TranscriptReportCacheKey key{window.sinceDay, window.untilDay, window.timeZone, request.include_activity()};
    if (auto hit = self->lookUp(key)) co_return std::move(*hit);

    TranscriptPricingSnapshot snapshot = co_await self->pricing_->rateSnapshot();
    if (auto hit = self->lookUp(key)) co_return std::move(*hit);

    TranscriptScanResult scan = co_await host::awaitPoolWork(self->scanThread_->get_executor(),
                                                    runScan(self, window, std::move(snapshot), request.include_activity()));
    TranscriptUsageResponse initial = makeUsageResponse(scan);
    TranscriptUsageResponse response = fitResponse(scan, std::move(initial));

    host::LogMetadata metadata;
    metadata["sinceDay"] = window.sinceDay;
    metadata["untilDay"] = window.untilDay;
    metadata["timeZone"] = window.timeZone;
    metadata["tokenBuckets"] = response.token_usage_size();
    metadata["toolBuckets"] = response.tool_usage_size();
    metadata["codeChangeBuckets"] = response.code_changes_size();
    metadata["elapsedMs"] = scan.scanDurationMs;
    metadata["tokenCoverage"] = coverageLogName(response.token_coverage());
    metadata["toolCoverage"] = coverageLogName(response.tool_coverage());
    metadata["codeChangeCoverage"] = coverageLogName(response.code_change_coverage());
    self->logger_.log("info", logCategory, "historical usage scan completed", metadata);

    self->store(key, response);
    co_return response;
}

asio::awaitable<TranscriptScanResult> AgentTranscriptUsageService::runScan(std::shared_ptr<AgentTranscriptUsageService> self,
                                                                           TranscriptUsageWindow window, TranscriptPricingSnapshot snapshot,
                                                                           bool includeActivity) {
    const TranscriptPricingTable pricing{std::move(snapshot)};
    co_return self->scanner_.scan(window, pricing, includeActivity);
}

bool AgentTranscriptUsageService::live(const CachedReport& report, std::uint64_t nowNs, std::int64_t nowWallMs) const {
    return report.expiresAtNs > nowNs && report.expiresAtWallMs > nowWallMs;
}

std::optional<TranscriptUsageResponse> AgentTranscriptUsageService::lookUp(const TranscriptReportCacheKey& key) {
    auto entry = reportCache_.find(key);
    if (entry == reportCache_.end()) return std::nullopt;
    if (!live(entry->second, clocks_.monotonicNs(), clocks_.wallMs())) {
        reportCache_.erase(entry);
        return std::nullopt;
    }
    host::LogMetadata metadata;
    metadata["sinceDay"] = key.sinceDay;
    metadata["untilDay"] = key.untilDay;
    metadata["timeZone"] = key.timeZone;
    metadata["tokenBuckets"] = entry->second.response.token_usage_size();
    metadata["toolBuckets"] = entry->second.response.tool_usage_size();
    logger_.log("info", logCategory, "historical usage cache hit", metadata);
    return entry->second.response;
}

void AgentTranscriptUsageService::store(const TranscriptReportCacheKey& key, const TranscriptUsageResponse& response) {
    const std::uint64_t nowNs = clocks_.monotonicNs();
    const std::int64_t nowWallMs = clocks_.wallMs();
    std::erase_if(reportCache_, [&](const auto& entry) { return !live(entry.second, nowNs, nowWallMs); });
    if (!reportCache_.count(key) && reportCache_.size() >= maxCachedReports) {
        auto oldest = reportCache_.begin();
        for (auto entry = reportCache_.begin(); entry != reportCache_.end(); ++entry)
            if (entry->second.expiresAtNs < oldest->second.expiresAtNs) oldest = entry;
        reportCache_.erase(oldest);
    }
    reportCache_.insert_or_assign(key, CachedReport{response, nowNs + reportCacheTTLNs,
                                                    nowWallMs + static_cast<std::int64_t>(reportCacheTTLNs / 1'000'000)});
}

TranscriptUsageResponse AgentTranscriptUsageService::fitResponse(TranscriptScanResult scan, TranscriptUsageResponse response,
                                                                 std::size_t cap) {
    if (encodedSize(response) > cap && (!scan.toolBuckets.empty() || !scan.codeChangeBuckets.empty())) {
        scan.toolCoverage = TranscriptCoverage::partial;
        scan.codeChangeCoverage = TranscriptCoverage::partial;
        for (auto& source : scan.sources) {
            if (source.toolCoverage == TranscriptCoverage::complete) source.toolCoverage = TranscriptCoverage::partial;
            if (source.codeChangeCoverage == TranscriptCoverage::complete) source.codeChangeCoverage = TranscriptCoverage::partial;
            source.limitReason = TranscriptLimitReason::responseBytes;
        }
        response = makeUsageResponse(scan);
        for (;;) {
            std::string bytes;
            if (!response.SerializeToString(&bytes) || bytes.size() <= cap) break;
            if (response.tool_usage().empty() && response.code_changes().empty()) break;
            if (!response.tool_usage().empty()) cut(*response.mutable_tool_usage());
            if (!response.code_changes().empty()) cut(*response.mutable_code_changes());
        }
    }
    if (encodedSize(response) > cap) {
        scan.tokenCoverage = TranscriptCoverage::partial;
        for (auto& source : scan.sources) {
            if (source.status != TranscriptSourceStatus::ok) continue;
            source.status = TranscriptSourceStatus::partial;
            source.limitReason = TranscriptLimitReason::responseBytes;
            source.tokenCoverage = TranscriptCoverage::partial;
        }
        auto toolUsage = std::move(*response.mutable_tool_usage());
        auto codeChanges = std::move(*response.mutable_code_changes());
        response = makeUsageResponse(scan);
        *response.mutable_tool_usage() = std::move(toolUsage);
        *response.mutable_code_changes() = std::move(codeChanges);
        if (response.token_usage_size() >= 2) {
            for (;;) {
                std::string bytes;
                if (!response.SerializeToString(&bytes) || bytes.size() <= cap) break;
                cut(*response.mutable_token_usage());
                if (response.token_usage_size() <= 1) break;
            }
        }
    }
    return response;
}

}  // namespace tamzil::transcripts
