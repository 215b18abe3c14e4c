// Line and grapheme counts; graphemes come from ICU's character break iterator.
#include "Tamzil_Host/Files/TextMeasures.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace tamzil::files {

std::int64_t snapshotLineCount(std::string_view text) {
    if (text.empty()) return 0;
    const auto feeds = std::count(text.begin(), text.end(), '\n');
    return feeds + 1 - (text.back() == '\n' ? 1 : 0);
}

std::int64_t editLineCount(std::string_view text) {
    if (text.empty()) return 0;
    return std::count(text.begin(), text.end(), '\n') + 1;
}

std::int64_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) return 0;
    // Plain ASCII without carriage returns has one cluster per byte.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return c > 0 && c != '\r'; }))
        return static_cast<std::int64_t>(utf8.size());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !text || !breaks) throw std::runtime_error(std::string("grapheme count failed: ") + u_errorName(status));
    breaks->setText(text.get(), status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("grapheme count failed: ") + u_errorName(status));
    std::int64_t count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::int32_t clampToInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace tamzil::files
