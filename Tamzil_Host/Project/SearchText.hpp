// Text measures of search results: snippets cut by grapheme clusters, UTF-16 columns, composed sort keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamzil::v1::search {
class MatchRange;
}

namespace tamzil::project {

// Snippets hold at most this many characters (extended grapheme clusters).
inline constexpr std::size_t snippetCharacterLimit = 1000;

// The line itself when it has at most 1000 grapheme clusters, else its first 1000.
std::string snippetOf(std::string_view line);

// Length in UTF-16 code units; an incomplete or invalid byte sequence counts as
// one U+FFFD.
std::size_t utf16Length(std::string_view utf8);

// Fills both ranges of one match on one line: the source at the line index,
// the preview at line 0 of the snippet.
void setLineRanges(v1::search::MatchRange& range, std::uint32_t lineIndex, std::uint32_t startColumn,
                   std::uint32_t endColumn);

// A key whose byte order is the order of the text's Unicode scalar values after
// canonical composition (NFC); plain ASCII is its own key.
std::string composedSortKey(std::string_view utf8);

}  // namespace tamzil::project
