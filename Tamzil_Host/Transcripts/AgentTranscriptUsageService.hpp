// Answers transcript usage questions: validates the window, serves a 60 s report cache or scans, and fits the reply in 4 MiB.
#pragma once

#include "Platform/Threads/UnfilteredThreads.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsagePricingStore.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageScanner.hpp"

#include "tamzil/v1/agent/agent.pb.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace tamzil::transcripts {

struct TranscriptReportCacheKey {
    std::string sinceDay;
    std::string untilDay;
    std::string timeZone;
    bool includeActivity = false;

    friend auto operator<=>(const TranscriptReportCacheKey&, const TranscriptReportCacheKey&) = default;
};

class AgentTranscriptUsageService : public std::enable_shared_from_this<AgentTranscriptUsageService> {
public:
    static constexpr std::size_t maxResponseBytes = 4'194'304;
    static constexpr std::uint64_t reportCacheTTLNs = 60'000'000'000;
    static constexpr std::size_t maxCachedReports = 8;
    static constexpr const char* logCategory = "agent-transcript-usage";

    struct Clocks {
        std::function<std::uint64_t()> monotonicNs;  // stands still while the machine sleeps
        std::function<std::int64_t()> wallMs;
    };

    static std::shared_ptr<AgentTranscriptUsageService> create(boost::asio::any_io_executor executor, host::RemoteLogger& logger,
                                                               std::shared_ptr<TranscriptUsagePricingStore> pricing,
                                                               TranscriptUsageScanner::Options scannerOptions =
                                                                   TranscriptUsageScanner::defaultOptions(),
                                                               Clocks clocks = {});
    ~AgentTranscriptUsageService();

    // The agent family's transcript_usage method. Throws BusError application
    // INVALID_ARGUMENT with the validator's message for a rejected window.
    boost::asio::awaitable<v1::agent::TranscriptUsageResponse> report(v1::agent::TranscriptUsageRequest request);

    // Cuts the activity lists, then the token list, a quarter at a time, until the
    // encoded reply fits the cap (or cannot shrink further).
    static v1::agent::TranscriptUsageResponse fitResponse(TranscriptScanResult scan, v1::agent::TranscriptUsageResponse response,
                                                          std::size_t cap = maxResponseBytes);

private:
    struct CachedReport {
        v1::agent::TranscriptUsageResponse response;
        std::uint64_t expiresAtNs = 0;
        std::int64_t expiresAtWallMs = 0;  // a cached report never outlives 60 s across a suspend either
    };

    AgentTranscriptUsageService(boost::asio::any_io_executor executor, host::RemoteLogger& logger,
                                std::shared_ptr<TranscriptUsagePricingStore> pricing, TranscriptUsageScanner::Options scannerOptions,
                                Clocks clocks);

    static boost::asio::awaitable<v1::agent::TranscriptUsageResponse> reportOnService(std::shared_ptr<AgentTranscriptUsageService> self,
                                                                                      v1::agent::TranscriptUsageRequest request);
    static boost::asio::awaitable<TranscriptScanResult> runScan(std::shared_ptr<AgentTranscriptUsageService> self,
                                                                TranscriptUsageWindow window, TranscriptPricingSnapshot snapshot,
                                                                bool includeActivity);
    std::optional<v1::agent::TranscriptUsageResponse> lookUp(const TranscriptReportCacheKey& key);
    void store(const TranscriptReportCacheKey& key, const v1::agent::TranscriptUsageResponse& response);
    bool live(const CachedReport& report, std::uint64_t nowNs, std::int64_t nowWallMs) const;

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    host::RemoteLogger& logger_;
    std::shared_ptr<TranscriptUsagePricingStore> pricing_;
    Clocks clocks_;
    TranscriptUsageScanner scanner_;
    // The scanner's own thread: scans block and run one at a time, never on the I/O threads.
    // The scans read the agents' transcript files: a thread without the disk call filter of the
    // loop that makes the service.
    std::unique_ptr<boost::asio::thread_pool> scanThread_ =
        platform::UnfilteredThreads::construct([] { return std::make_unique<boost::asio::thread_pool>(1); });
    std::map<TranscriptReportCacheKey, CachedReport> reportCache_;
};

}  // namespace tamzil::transcripts
