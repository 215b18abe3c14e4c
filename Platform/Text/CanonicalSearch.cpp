// Canonical-equivalence search over ICU's NFD, with the cut points and offsets of the original text.
#include "Platform/Text/CanonicalSearch.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace tamzil::platform {

namespace {

const icu::Normalizer2& decomposition() {
    UErrorCode status = U_ZERO_ERROR;
    return *icu::Normalizer2::getNFDInstance(status);
}

// Composition decides where a text may be cut: before a character that never
// combines with what precedes it.
const icu::Normalizer2& composition() {
    UErrorCode status = U_ZERO_ERROR;
    return *icu::Normalizer2::getNFCInstance(status);
}

std::string decomposed(std::string_view text) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    decomposition().normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                                  status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

}  // namespace

CanonicalSearch::CanonicalSearch(std::string_view text) {
    canonical_.reserve(text.size());
    cuts_.reserve(text.size() + 1);
    std::size_t at = 0;
    while (at < text.size()) {
        // Each byte of an ASCII run is a piece of its own, but for the last: marks may follow it.
        const std::size_t run = asciiRunLength(text.substr(at));
        if (run > 1) {
            canonical_.append(text.substr(at, run - 1));
            cuts_.resize(canonical_.size(), true);
            at += run - 1;
        }
        at = appendPiece(text, at);
    }
    cuts_.push_back(true);
}

std::size_t CanonicalSearch::asciiRunLength(std::string_view text) {
    std::size_t length = 0;
    while (length < text.size() && static_cast<unsigned char>(text[length]) < 0x80) ++length;
    return length;
}

// The code point at offset (negative when ill-formed) and the offset after it.
std::pair<UChar32, std::size_t> CanonicalSearch::codePointAt(std::string_view text, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + offset);
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - offset, U8_MAX_LENGTH));
    std::int32_t next = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, next, window, c);
    return {c, offset + static_cast<std::size_t>(next)};
}

std::size_t CanonicalSearch::appendPiece(std::string_view text, std::size_t start) {
    const auto [first, afterFirst] = codePointAt(text, start);
    std::size_t end = afterFirst;
    while (end < text.size()) {
        const auto [c, next] = codePointAt(text, end);
        if (c >= 0 && (c < 0x80 || composition().hasBoundaryBefore(c))) break;
        end = next;
    }
    const auto piece = text.substr(start, end - start);
    const std::size_t canonicalStart = canonical_.size();
    const bool inert = end == afterFirst && first >= 0 && decomposition().isInert(first);
    if (inert) canonical_.append(piece);
    else canonical_.append(decomposed(piece));
    cuts_.push_back(true);
    cuts_.resize(canonical_.size(), false);
    if (canonical_.size() - canonicalStart != piece.size()) alignments_.push_back({canonical_.size(), end});
    return end;
}

// Between two alignments both spellings advance together.
std::size_t CanonicalSearch::translate(std::size_t offset, std::size_t Alignment::*from,
                                       std::size_t Alignment::*to) const {
    const auto after = std::upper_bound(alignments_.begin(), alignments_.end(), offset,
                                        [from](std::size_t value, const Alignment& a) { return value < a.*from; });
    if (after == alignments_.begin()) return offset;
    const auto& at = *std::prev(after);
    return at.*to + (offset - at.*from);
}

std::optional<CanonicalSearch::Range> CanonicalSearch::find(std::string_view needle, std::size_t from) const {
    const std::string wanted = decomposed(needle);
    if (wanted.empty()) return std::nullopt;
    const auto original = &Alignment::original;
    const auto canonical = &Alignment::canonical;
    for (auto at = canonical_.find(wanted, translate(from, original, canonical)); at != std::string::npos;
         at = canonical_.find(wanted, at + 1)) {
        const std::size_t end = at + wanted.size();
        if (cuts_[at] && cuts_[end]) return Range{translate(at, canonical, original), translate(end, canonical, original)};
    }
    return std::nullopt;
}

}  // namespace tamzil::platform
