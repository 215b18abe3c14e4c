// The price store's built-in settings. Kept in a source of its own: the build gives
// it the two addresses, and a source with definitions of its own is compiled apart
// from its library's batch.
#include "Tamzil_Host/Transcripts/TranscriptParseCache.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsagePricingStore.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageWindow.hpp"

#include <cstdlib>

#ifndef TAMZIL_MODEL_CATALOGUE_URL
#define TAMZIL_MODEL_CATALOGUE_URL ""
#endif
#ifndef TAMZIL_MODEL_PRICE_LIST_URL
#define TAMZIL_MODEL_PRICE_LIST_URL ""
#endif

namespace tamzil::transcripts {

namespace {

std::string pricingSetting(const char* variable, const char* built) {
    const char* value = std::getenv(variable);
    return value && *value ? value : built;
}

}  // namespace

TranscriptUsagePricingStore::Options TranscriptUsagePricingStore::defaultOptions() {
    return {pricingSetting("TAMZIL_MODEL_CATALOGUE_URL", TAMZIL_MODEL_CATALOGUE_URL),
            pricingSetting("TAMZIL_MODEL_PRICE_LIST_URL", TAMZIL_MODEL_PRICE_LIST_URL),
            {},
            TranscriptParseCache::defaultFolder() / "model-rates.json",
            &wallClockNowMs};
}

}  // namespace tamzil::transcripts
