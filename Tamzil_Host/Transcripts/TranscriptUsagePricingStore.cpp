// Fetching, caching and refreshing the model price table.
#include "Tamzil_Host/Transcripts/TranscriptUsagePricingStore.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Files/AtomicFile.hpp"
#include "Tamzil_Host/Transcripts/TranscriptParseCache.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageWindow.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tamzil::transcripts {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::shared_ptr<TranscriptUsagePricingStore> TranscriptUsagePricingStore::create(asio::any_io_executor executor,
                                                                                 host::RemoteLogger& logger, Options options) {
    return std::shared_ptr<TranscriptUsagePricingStore>(new TranscriptUsagePricingStore(std::move(executor), logger, std::move(options)));
}

TranscriptUsagePricingStore::TranscriptUsagePricingStore(asio::any_io_executor executor, host::RemoteLogger& logger, Options options)
    : strand_(asio::make_strand(executor)),
      logger_(logger),
      options_(std::move(options)),
      client_(executor, options_.trust) {
    if (!options_.nowMs) options_.nowMs = &wallClockNowMs;
    cached_ = loadCachedRates();
}

std::optional<TranscriptCachedRates> TranscriptUsagePricingStore::loadCachedRates() const {
    std::ifstream in(options_.cacheFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return decodeCachedRates(bytes.str());
}

TranscriptUsagePricingStore::~TranscriptUsagePricingStore() { writeReports_->end(); }

void TranscriptUsagePricingStore::persistRates(const TranscriptCachedRates& rates) {
    auto write = [file = options_.cacheFile, bytes = encodeCachedRates(rates)] {
        std::filesystem::create_directories(file.parent_path());
        platform::AtomicFile::write(file, bytes, 0644);
    };
    auto report = [gate = writeReports_, logger = &logger_](std::exception_ptr failure) {
        if (failure) gate->run([logger] { logger->log("warning", logCategory, "pricing cache write failed"); });
    };
    writes_->post(std::move(write), std::move(report));
}

void TranscriptUsagePricingStore::waitForWrites() { writes_->waitForPosted(); }

asio::awaitable<TranscriptPricingSnapshot> TranscriptUsagePricingStore::rateSnapshot() {
    return bus::runOn(strand_, snapshotOnStore(shared_from_this()));
}

asio::awaitable<bool> TranscriptUsagePricingStore::refreshing() {
    return bus::runOn(strand_, refreshingOnStore(shared_from_this()));
}

asio::awaitable<bool> TranscriptUsagePricingStore::refreshingOnStore(std::shared_ptr<TranscriptUsagePricingStore> self) {
    co_return self->refreshInFlight_;
}

asio::awaitable<TranscriptPricingSnapshot> TranscriptUsagePricingStore::snapshotOnStore(std::shared_ptr<TranscriptUsagePricingStore> self) {
    const std::int64_t now = self->options_.nowMs();
    if (self->cached_) {
        const bool stale = now < self->cached_->fetchedAtMs || now - self->cached_->fetchedAtMs >= staleAfterMs;
        if (stale && !self->refreshInFlight_) {
            self->refreshInFlight_ = true;
            asio::co_spawn(self->strand_.get_inner_executor(), refreshInBackground(self), asio::detached);
        }
        co_return TranscriptPricingSnapshot{self->cached_->rates, TranscriptPricingStatus::cached, self->cached_->fetchedAtMs};
    }
    self->refreshInFlight_ = true;
    std::optional<TranscriptCachedRates> fetched = co_await self->fetchRates(now);
    self->refreshInFlight_ = false;
    if (!fetched) co_return TranscriptPricingSnapshot{{}, TranscriptPricingStatus::unavailable, 0};
    self->persistRates(*fetched);
    self->cached_ = std::move(fetched);
    co_return TranscriptPricingSnapshot{self->cached_->rates, TranscriptPricingStatus::fresh, self->cached_->fetchedAtMs};
}

asio::awaitable<void> TranscriptUsagePricingStore::refreshInBackground(std::weak_ptr<TranscriptUsagePricingStore> store) {
    std::optional<TranscriptCachedRates> fetched;
    {
        auto self = store.lock();
        if (!self) co_return;
        const std::int64_t now = self->options_.nowMs();
        fetched = co_await self->fetchRates(now);
    }
    auto self = store.lock();
    if (!self) co_return;
    co_await bus::runOn(self->strand_, adoptRefresh(self, std::move(fetched)));
}

asio::awaitable<void> TranscriptUsagePricingStore::adoptRefresh(std::shared_ptr<TranscriptUsagePricingStore> self,
                                                                std::optional<TranscriptCachedRates> fetched) {
    self->refreshInFlight_ = false;
    if (!fetched) co_return;  // the old table stays; the next stale snapshot tries again
    self->persistRates(*fetched);
    self->cached_ = std::move(fetched);
}

asio::awaitable<std::optional<TranscriptCachedRates>> TranscriptUsagePricingStore::fetchRates(std::int64_t nowMs) {
    auto both = co_await (fetchCatalogue(options_.perTokenCatalogueUrl) && fetchCatalogue(options_.modelCatalogueUrl));
    const auto& perToken = std::get<0>(both);
    const auto& models = std::get<1>(both);
    TranscriptModelRates merged = parsePerTokenCatalogue(perToken ? &*perToken : nullptr);
    for (auto& [key, rate] : parseModelCatalogue(models ? &*models : nullptr)) merged[key] = rate;
    if (merged.empty()) co_return std::nullopt;
    co_return TranscriptCachedRates{nowMs, std::move(merged)};
}

asio::awaitable<std::optional<nlohmann::json>> TranscriptUsagePricingStore::fetchCatalogue(std::string url) {
    try {
        platform::HttpsResponse response = co_await client_.get(url, std::chrono::milliseconds(fetchTimeout), 64u << 20);
        if (!response.successful()) co_return std::nullopt;
        nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
        if (!body.is_object()) co_return std::nullopt;
        co_return body;
    } catch (const std::exception&) {
        // A catalogue that cannot be had only shrinks the table; the status tells the caller.
        co_return std::nullopt;
    }
}

}  // namespace tamzil::transcripts
