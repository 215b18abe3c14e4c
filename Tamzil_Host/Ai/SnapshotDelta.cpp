// snapshotDelta: extended grapheme clusters and canonical equivalence through ICU.
#include "Tamzil_Host/Ai/SnapshotDelta.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>

namespace tamzil::ai {

namespace {

std::unique_ptr<icu::BreakIterator> aiGraphemes(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return nullptr;
    iterator->setText(text);
    return iterator;
}

std::int32_t aiGraphemeCount(const icu::UnicodeString& text) {
    const auto iterator = aiGraphemes(text);
    if (!iterator) return text.countChar32();
    std::int32_t count = 0;
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

// The UTF-16 offset after the first n graphemes, or nothing when the text has fewer.
std::optional<std::int32_t> aiOffsetAfterGraphemes(const icu::UnicodeString& text, std::int32_t n) {
    if (n == 0) return 0;
    const auto iterator = aiGraphemes(text);
    if (!iterator) return std::nullopt;
    iterator->first();
    const std::int32_t offset = iterator->next(n);
    if (offset == icu::BreakIterator::DONE) return std::nullopt;
    return offset;
}

bool aiCanonicallyEqual(const icu::UnicodeString& a, const icu::UnicodeString& b) {
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return false;
    const icu::UnicodeString left = nfd->normalize(a, status);
    const icu::UnicodeString right = nfd->normalize(b, status);
    return U_SUCCESS(status) && left == right;
}

}  // namespace

std::string snapshotDelta(std::string_view previous, std::string_view content) {
    if (previous.empty()) return std::string(content);
    const icu::UnicodeString before = icu::UnicodeString::fromUTF8(icu::StringPiece(previous.data(), static_cast<std::int32_t>(previous.size())));
    const icu::UnicodeString now = icu::UnicodeString::fromUTF8(icu::StringPiece(content.data(), static_cast<std::int32_t>(content.size())));
    const auto offset = aiOffsetAfterGraphemes(now, aiGraphemeCount(before));
    if (!offset || !aiCanonicallyEqual(now.tempSubString(0, *offset), before)) return std::string(content);
    std::string delta;
    now.tempSubString(*offset).toUTF8String(delta);
    return delta;
}

}  // namespace tamzil::ai
