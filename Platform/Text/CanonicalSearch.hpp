// Text search under canonical equivalence: precomposed and decomposed spellings of a character match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamzil::platform {

// A UTF-8 text kept in its canonical decomposition (NFD), searchable for the
// slices that are canonically equivalent to a needle. A match never splits a
// character: it begins and ends only where nothing that follows (a combining
// mark, a joining Hangul jamo) would combine with what precedes.
class CanonicalSearch {
public:
    // Byte offsets in the original text.
    struct Range {
        std::size_t begin = 0;
        std::size_t end = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };

    explicit CanonicalSearch(std::string_view text);

    // The first match that begins at or after from, an offset of the original
    // text where a match may begin (0, or the end of an earlier match).
    std::optional<Range> find(std::string_view needle, std::size_t from = 0) const;

private:
    // Where the two spellings line up again after a piece whose length changed.
    struct Alignment {
        std::size_t canonical = 0;
        std::size_t original = 0;
    };

    static std::size_t asciiRunLength(std::string_view text);
    static std::pair<std::int32_t, std::size_t> codePointAt(std::string_view text, std::size_t offset);
    // Appends the piece of text that begins at start (up to the next point where the
    // text may be cut) in its decomposition; gives the offset where it ends.
    std::size_t appendPiece(std::string_view text, std::size_t start);
    // An offset of one spelling (the from member) in the other (the to member).
    std::size_t translate(std::size_t offset, std::size_t Alignment::*from, std::size_t Alignment::*to) const;

    std::string canonical_;
    std::vector<bool> cuts_;  // per canonical offset, the end included: may a match begin or end there
    std::vector<Alignment> alignments_;
};

}  // namespace tamzil::platform
