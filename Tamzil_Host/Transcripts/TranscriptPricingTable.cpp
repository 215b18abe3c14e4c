// Rate lookup, the catalogue readers and the model-rates.json form.
#include "Tamzil_Host/Transcripts/TranscriptPricingTable.hpp"

#include "Tamzil_Host/Transcripts/TranscriptText.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>
#include <vector>

namespace tamzil::transcripts {
namespace {

std::optional<double> price(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    const double value = found->get<double>();
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

bool validPrice(double value) { return std::isfinite(value) && value >= 0; }

}  // namespace

std::string normalizedModelKey(std::string_view model) {
    const std::string lowered = lowercasedText(trimmedText(model));
    std::string_view last;
    std::size_t start = 0;
    while (start <= lowered.size()) {
        const std::size_t end = std::min(lowered.find('/', start), lowered.size());
        if (end > start) last = std::string_view(lowered).substr(start, end - start);
        start = end + 1;
    }
    return last.empty() ? lowered : std::string(last);
}

std::optional<TranscriptModelRate> TranscriptPricingTable::rate(std::string_view model) const {
    const std::string key = normalizedModelKey(model);
    if (key.empty()) return std::nullopt;
    static const std::set<std::string, std::less<>> neverPriced{"<synthetic>", "synthetic", "opus", "sonnet", "haiku", "fable"};
    if (neverPriced.count(key)) return std::nullopt;
    auto found = snapshot.rates.find(key);
    if (found == snapshot.rates.end()) return std::nullopt;
    return found->second;
}

TranscriptModelRates parsePerTokenCatalogue(const nlohmann::json* catalogue) {
    TranscriptModelRates rates;
    if (!catalogue || !catalogue->is_object()) return rates;
    for (const auto& [name, entry] : catalogue->items()) {
        if (!entry.is_object() || entry.empty()) continue;
        const auto input = price(entry, "input_cost_per_token");
        const auto output = price(entry, "output_cost_per_token");
        if (!input || !output) continue;
        rates[normalizedModelKey(name)] = {*input, *output, price(entry, "cache_read_input_token_cost").value_or(*input),
                                           price(entry, "cache_creation_input_token_cost").value_or(*input)};
    }
    return rates;
}

TranscriptModelRates parseModelCatalogue(const nlohmann::json* catalogue) {
    TranscriptModelRates rates;
    if (!catalogue || !catalogue->is_object()) return rates;
    std::vector<std::string> providers;
    for (const char* first : {"anthropic", "openai", "google"})
        if (catalogue->contains(first)) providers.emplace_back(first);
    for (const auto& [name, value] : catalogue->items())  // an object's keys come in ascending order
        if (name != "anthropic" && name != "openai" && name != "google") providers.push_back(name);

    for (const auto& provider : providers) {
        const auto& entry = (*catalogue)[provider];
        if (!entry.is_object() || entry.empty()) continue;
        auto models = entry.find("models");
        if (models == entry.end() || !models->is_object()) continue;
        for (const auto& [model, description] : models->items()) {
            const std::string key = normalizedModelKey(model);
            if (rates.count(key)) continue;
            if (!description.is_object() || description.empty()) continue;
            auto cost = description.find("cost");
            if (cost == description.end() || !cost->is_object()) continue;
            const auto input = price(*cost, "input");
            const auto output = price(*cost, "output");
            if (!input || !output) continue;
            const double cacheRead = price(*cost, "cache_read").value_or(*input);
            const double cacheWrite = price(*cost, "cache_write").value_or(*input);
            rates[key] = {*input / 1000000.0, *output / 1000000.0, cacheRead / 1000000.0, cacheWrite / 1000000.0};
        }
    }
    return rates;
}

std::string encodeCachedRates(const TranscriptCachedRates& cached) {
    nlohmann::json rates = nlohmann::json::object();
    for (const auto& [model, rate] : cached.rates)
        rates[model] = {{"inputCostPerToken", rate.inputCostPerToken},
                        {"outputCostPerToken", rate.outputCostPerToken},
                        {"cacheReadCostPerToken", rate.cacheReadCostPerToken},
                        {"cacheCreationCostPerToken", rate.cacheCreationCostPerToken}};
    return nlohmann::json{{"fetchedAtMs", cached.fetchedAtMs}, {"rates", std::move(rates)}}.dump();
}

std::optional<TranscriptCachedRates> decodeCachedRates(std::string_view bytes) {
    const nlohmann::json file = nlohmann::json::parse(bytes, nullptr, false);
    if (!file.is_object()) return std::nullopt;
    auto fetched = file.find("fetchedAtMs");
    auto rates = file.find("rates");
    if (fetched == file.end() || !fetched->is_number_integer() || rates == file.end() || !rates->is_object()) return std::nullopt;
    TranscriptCachedRates cached;
    cached.fetchedAtMs = fetched->get<std::int64_t>();
    if (fetched->is_number_unsigned() && fetched->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    if (cached.fetchedAtMs < 0 || rates->empty()) return std::nullopt;
    for (const auto& [model, value] : rates->items()) {
        if (model.empty() || model.size() > 512 || !value.is_object()) return std::nullopt;
        TranscriptModelRate rate;
        std::pair<const char*, double*> fields[] = {{"inputCostPerToken", &rate.inputCostPerToken},
                                                    {"outputCostPerToken", &rate.outputCostPerToken},
                                                    {"cacheReadCostPerToken", &rate.cacheReadCostPerToken},
                                                    {"cacheCreationCostPerToken", &rate.cacheCreationCostPerToken}};
        for (auto& [key, target] : fields) {
            auto found = value.find(key);
            if (found == value.end() || !found->is_number()) return std::nullopt;
            *target = found->get<double>();
            if (!validPrice(*target)) return std::nullopt;
        }
        cached.rates.emplace(model, rate);
    }
    return cached;
}

}  // namespace tamzil::transcripts
