// Locale-aware name order through an ICU collator of the default locale.
#include "Tamzil_Host/Files/ListingOrder.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace tamzil::files {

namespace {

// One collator per sort: ICU caches the locale data, and a private instance
// needs no lock when sorts run on several threads.
class NameOrder {
public:
    NameOrder() {
        UErrorCode status = U_ZERO_ERROR;
        // A C or POSIX environment names no language: order as the root locale does.
        const icu::Locale& locale = icu::Locale::getDefault();
        const bool posix = std::string_view(locale.getVariant()) == "POSIX";
        collator_.reset(icu::Collator::createInstance(posix ? icu::Locale::getRoot() : locale, status));
        if (U_FAILURE(status)) collator_.reset();
    }

    bool less(const std::string& a, const std::string& b) const {
        if (!collator_) return a < b;
        UErrorCode status = U_ZERO_ERROR;
        const auto order = collator_->compareUTF8(a, b, status);
        if (U_FAILURE(status)) return a < b;
        return order == UCOL_LESS;
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

}  // namespace

void sortDirectoryListing(std::vector<ListingEntry>& entries) {
    const NameOrder order;
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const ListingEntry& a, const ListingEntry& b) { return order.less(a.name, b.name); });
}

void sortBrowseEntries(std::vector<v1::fs::BrowseEntry>& entries) {
    const NameOrder order;
    std::stable_sort(entries.begin(), entries.end(), [&](const v1::fs::BrowseEntry& a, const v1::fs::BrowseEntry& b) {
        if (a.is_directory() != b.is_directory()) return a.is_directory();
        return order.less(a.name(), b.name());
    });
}

}  // namespace tamzil::files
