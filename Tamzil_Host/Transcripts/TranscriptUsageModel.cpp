// Arithmetic and text forms of the transcript usage values.
#include "Tamzil_Host/Transcripts/TranscriptUsageModel.hpp"

#include <cmath>
#include <limits>

namespace tamzil::transcripts {

std::string_view providerName(TranscriptUsageProvider provider) {
    return provider == TranscriptUsageProvider::claude ? "claude" : "codex";
}

std::optional<TranscriptUsageProvider> providerFromName(std::string_view name) {
    if (name == "claude") return TranscriptUsageProvider::claude;
    if (name == "codex") return TranscriptUsageProvider::codex;
    return std::nullopt;
}

const std::string& TranscriptPrehashedText::noText() {
    static const std::string empty;
    return empty;
}

const TranscriptPrehashedText& TranscriptTextInterner::text(std::string_view value) {
    if (auto found = texts_.find(value); found != texts_.end()) return found->second;
    TranscriptPrehashedText made{std::string(value)};
    const std::string_view key = made.value();
    return texts_.emplace(key, std::move(made)).first->second;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return a > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

void TranscriptTokenTotals::add(const TranscriptTokenTotals& other) {
    uncachedInputTokens = saturatingAdd(uncachedInputTokens, other.uncachedInputTokens);
    cachedInputTokens = saturatingAdd(cachedInputTokens, other.cachedInputTokens);
    cacheCreationTokens = saturatingAdd(cacheCreationTokens, other.cacheCreationTokens);
    outputTokens = saturatingAdd(outputTokens, other.outputTokens);
    reasoningTokens = saturatingAdd(reasoningTokens, other.reasoningTokens);
}

std::optional<TranscriptToolOutcome> toolOutcomeFromCode(std::int64_t code) {
    if (code < 0 || code > 3) return std::nullopt;
    return static_cast<TranscriptToolOutcome>(code);
}

std::string_view pricingStatusName(TranscriptPricingStatus status) {
    switch (status) {
        case TranscriptPricingStatus::fresh: return "fresh";
        case TranscriptPricingStatus::cached: return "cached";
        case TranscriptPricingStatus::unavailable: break;
    }
    return "unavailable";
}

std::optional<TranscriptPricingStatus> pricingStatusFromName(std::string_view name) {
    if (name == "fresh") return TranscriptPricingStatus::fresh;
    if (name == "cached") return TranscriptPricingStatus::cached;
    if (name == "unavailable") return TranscriptPricingStatus::unavailable;
    return std::nullopt;
}

std::int64_t usdToMicros(double amountUSD) {
    if (!std::isfinite(amountUSD) || !(amountUSD > 0)) return 0;
    if (amountUSD >= 9223372036854.775) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::round(amountUSD * 1000000.0));
}

}  // namespace tamzil::transcripts
