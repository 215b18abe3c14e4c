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
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::size_t pieceStart = 0;
    bool pieceIsInert = true;  // one character that decomposition leaves as it is
    std::int32_t offset = 0;
    while (offset < length) {
        const auto start = static_cast<std::size_t>(offset);
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        const bool startsPiece = c >= 0 && (c < 0x80 || composition().hasBoundaryBefore(c));
        if (start > 0 && startsPiece) {
            appendPiece(text.substr(pieceStart, start - pieceStart), pieceStart, pieceIsInert);
            pieceStart = start;
            pieceIsInert = true;
        }
        pieceIsInert = pieceIsInert && startsPiece && (c < 0x80 || decomposition().isInert(c));
    }
    if (pieceStart < text.size()) appendPiece(text.substr(pieceStart), pieceStart, pieceIsInert);
    cuts_.push_back(true);
}

void CanonicalSearch::appendPiece(std::string_view piece, std::size_t originalStart, bool inert) {
    const std::size_t pieceStart = canonical_.size();
    if (inert) canonical_.append(piece);
    else canonical_.append(decomposed(piece));
    cuts_.push_back(true);
    cuts_.resize(canonical_.size(), false);
    if (canonical_.size() - pieceStart != piece.size())
        alignments_.push_back({canonical_.size(), originalStart + piece.size()});
}

std::size_t CanonicalSearch::toOriginal(std::size_t canonicalOffset) const {
    const auto after = std::upper_bound(alignments_.begin(), alignments_.end(), canonicalOffset,
                                        [](std::size_t value, const Alignment& a) { return value < a.canonical; });
    if (after == alignments_.begin()) return canonicalOffset;
    const auto& at = *std::prev(after);
    return at.original + (canonicalOffset - at.canonical);
}

std::size_t CanonicalSearch::toCanonical(std::size_t originalOffset) const {
    const auto after = std::upper_bound(alignments_.begin(), alignments_.end(), originalOffset,
                                        [](std::size_t value, const Alignment& a) { return value < a.original; });
    if (after == alignments_.begin()) return originalOffset;
    const auto& at = *std::prev(after);
    return at.canonical + (originalOffset - at.original);
}

std::optional<CanonicalSearch::Range> CanonicalSearch::find(std::string_view needle, std::size_t from) const {
    const std::string wanted = decomposed(needle);
    if (wanted.empty()) return std::nullopt;
    for (auto at = canonical_.find(wanted, toCanonical(from)); at != std::string::npos;
         at = canonical_.find(wanted, at + 1)) {
        const std::size_t end = at + wanted.size();
        if (cuts_[at] && cuts_[end]) return Range{toOriginal(at), toOriginal(end)};
    }
    return std::nullopt;
}

}  // namespace tamzil::platform
