// The new text of a cumulative snapshot, counted in characters as a reader sees them.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::ai {

// When content begins with previous (grapheme by grapheme, canonically equivalent),
// content without previous's number of graphemes; otherwise content whole.
std::string snapshotDelta(std::string_view previous, std::string_view content);

}  // namespace tamzil::ai
