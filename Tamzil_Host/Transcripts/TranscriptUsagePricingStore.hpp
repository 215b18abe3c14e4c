// The process's model price table: read from disk, fetched from two public catalogues, refreshed daily.
#pragma once

#include "Platform/Files/DiskWriteLane.hpp"
#include "Platform/Http/HttpsClient.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Transcripts/TranscriptPricingTable.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tamzil::transcripts {

class TranscriptUsagePricingStore : public std::enable_shared_from_this<TranscriptUsagePricingStore> {
public:
    static constexpr std::int64_t staleAfterMs = 86'400'000;
    static constexpr std::chrono::seconds fetchTimeout{5};
    static constexpr const char* logCategory = "agent-transcript-usage";

    struct Options {
        std::string modelCatalogueUrl;     // ".../api.json"
        std::string perTokenCatalogueUrl;  // ".../BerriAI/litellm/main/model_prices_and_context_window.json"
        platform::HttpsClient::Trust trust;
        std::filesystem::path cacheFile;   // ".../app.tamzil/transcript-usage/model-rates.json"
        std::function<std::int64_t()> nowMs;
    };

    // The build's catalogue addresses (each overridable by its environment variable),
    // the system's trust and the caches folder.
    static Options defaultOptions();

    static std::shared_ptr<TranscriptUsagePricingStore> create(boost::asio::any_io_executor executor, host::RemoteLogger& logger,
                                                               Options options = defaultOptions());

    // Never fails: the table (status cached, even when stale, which starts one
    // background refresh), a first fetch (fresh), or nothing (unavailable).
    boost::asio::awaitable<TranscriptPricingSnapshot> rateSnapshot();
    // True while a background refresh runs (for tests and diagnostics).
    boost::asio::awaitable<bool> refreshing();
    // Blocks until the table's writes to the cache file asked for so far have ended (for tests;
    // never on an I/O thread).
    void waitForWrites();
    ~TranscriptUsagePricingStore();

private:
    TranscriptUsagePricingStore(boost::asio::any_io_executor executor, host::RemoteLogger& logger, Options options);

    static boost::asio::awaitable<TranscriptPricingSnapshot> snapshotOnStore(std::shared_ptr<TranscriptUsagePricingStore> self);
    static boost::asio::awaitable<bool> refreshingOnStore(std::shared_ptr<TranscriptUsagePricingStore> self);
    static boost::asio::awaitable<void> refreshInBackground(std::weak_ptr<TranscriptUsagePricingStore> store);
    static boost::asio::awaitable<void> adoptRefresh(std::shared_ptr<TranscriptUsagePricingStore> self,
                                                     std::optional<TranscriptCachedRates> fetched);
    boost::asio::awaitable<std::optional<TranscriptCachedRates>> fetchRates(std::int64_t nowMs);
    boost::asio::awaitable<std::optional<nlohmann::json>> fetchCatalogue(std::string url);
    std::optional<TranscriptCachedRates> loadCachedRates() const;
    void persistRates(const TranscriptCachedRates& rates);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    host::RemoteLogger& logger_;
    Options options_;
    platform::HttpsClient client_;
    std::optional<TranscriptCachedRates> cached_;
    bool refreshInFlight_ = false;
    // The cache file's writes, in order, off the I/O threads; an answer never waits for them.
    std::shared_ptr<platform::DiskWriteLane> writes_ = std::make_shared<platform::DiskWriteLane>();
    // Closed as the store goes: a write that ends later logs nothing through a logger that may be gone.
    std::shared_ptr<platform::DiskWriteReportGate> writeReports_ = std::make_shared<platform::DiskWriteReportGate>();
};

}  // namespace tamzil::transcripts
