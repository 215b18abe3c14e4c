// The price store's built-in settings. Kept in a source of its own: the build gives
// it the two addresses, and a source with definitions of its own is compiled apart
// from its library's batch.
#include "Tamzil_Host/Transcripts/TranscriptParseCache.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsagePricingStore.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageWindow.hpp"

#include "Platform/Files/EnvironmentSetting.hpp"

#ifndef TAMZIL_MODEL_CATALOGUE_URL
#define TAMZIL_MODEL_CATALOGUE_URL ""
#endif
#ifndef TAMZIL_MODEL_PRICE_LIST_URL
#define TAMZIL_MODEL_PRICE_LIST_URL ""
#endif

namespace tamzil::transcripts {

TranscriptUsagePricingStore::Options TranscriptUsagePricingStore::defaultOptions() {
    return {platform::environmentSetting("TAMZIL_MODEL_CATALOGUE_URL", TAMZIL_MODEL_CATALOGUE_URL),
            platform::environmentSetting("TAMZIL_MODEL_PRICE_LIST_URL", TAMZIL_MODEL_PRICE_LIST_URL),
            {},
            TranscriptParseCache::defaultFolder() / "model-rates.json",
            &wallClockNowMs};
}

}  // namespace tamzil::transcripts
