// Grapheme-cluster snippets, UTF-16 lengths and NFC sort keys over ICU.
#include "Tamzil_Host/Project/SearchText.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "tamzil/v1/search/search.pb.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>

namespace tamzil::project {

namespace {

bool isAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string snippetOf(std::string_view line) {
    // Every cluster holds at least one byte, so short lines need no break iterator.
    if (line.size() <= snippetCharacterLimit) return std::string(line);
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!breaks) return std::string(line);
    breaks->setText(text);
    int32_t end = breaks->first();
    for (std::size_t clusters = 0; clusters < snippetCharacterLimit; ++clusters) {
        const int32_t next = breaks->next();
        if (next == icu::BreakIterator::DONE) return std::string(line);
        end = next;
    }
    std::string out;
    text.tempSubString(0, end).toUTF8String(out);
    return out;
}

std::size_t utf16Length(std::string_view utf8) {
    if (isAscii(utf8)) return utf8.size();
    std::size_t units = 0;
    platform::UnicodeText::forEachCodePoint(utf8, [&units](int codePoint, std::string_view) {
        units += codePoint > 0xFFFF ? 2 : 1;
    });
    return units;
}

void setLineRanges(v1::search::MatchRange& range, std::uint32_t lineIndex, std::uint32_t startColumn,
                   std::uint32_t endColumn) {
    auto* source = range.mutable_source();
    source->set_start_line(lineIndex);
    source->set_start_col(startColumn);
    source->set_end_line(lineIndex);
    source->set_end_col(endColumn);
    auto* preview = range.mutable_preview();
    preview->set_start_col(startColumn);
    preview->set_end_col(endColumn);
}

std::string composedSortKey(std::string_view utf8) {
    if (isAscii(utf8)) return std::string(utf8);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(utf8);
    const icu::UnicodeString composed = nfc->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))), status);
    if (U_FAILURE(status)) return std::string(utf8);
    std::string key;
    composed.toUTF8String(key);
    return key;
}

}  // namespace tamzil::project
