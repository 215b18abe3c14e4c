// Per-token model prices: the rate table, model-name matching and the two catalogue readers.
#pragma once

#include "Tamzil_Host/Transcripts/TranscriptUsageModel.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::transcripts {

// US dollars per single token.
struct TranscriptModelRate {
    double inputCostPerToken = 0;
    double outputCostPerToken = 0;
    double cacheReadCostPerToken = 0;
    double cacheCreationCostPerToken = 0;

    friend bool operator==(const TranscriptModelRate&, const TranscriptModelRate&) = default;
};

using TranscriptModelRates = std::map<std::string, TranscriptModelRate>;

struct TranscriptPricingSnapshot {
    TranscriptModelRates rates;
    TranscriptPricingStatus status = TranscriptPricingStatus::unavailable;
    std::int64_t fetchedAtMs = 0;
};

// The persisted table: "model-rates.json".
struct TranscriptCachedRates {
    std::int64_t fetchedAtMs = 0;
    TranscriptModelRates rates;
};

std::string normalizedModelKey(std::string_view model);

struct TranscriptPricingTable {
    TranscriptPricingSnapshot snapshot;

    // Exact key match only; the family names alone never have a rate.
    std::optional<TranscriptModelRate> rate(std::string_view model) const;
};

// LiteLLM's list: one key per model, prices per token.
TranscriptModelRates parsePerTokenCatalogue(const nlohmann::json* catalogue);
// The model catalogue: providers with models, prices per million tokens.
TranscriptModelRates parseModelCatalogue(const nlohmann::json* catalogue);

std::string encodeCachedRates(const TranscriptCachedRates& cached);
// nullopt for a file that is not a complete, valid table.
std::optional<TranscriptCachedRates> decodeCachedRates(std::string_view bytes);

}  // namespace tamzil::transcripts
