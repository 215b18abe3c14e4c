// collectRipgrepMatches: the match records of `rg --json` output as search results with UTF-16 columns.
#pragma once

#include "tamzil/v1/search/search.pb.h"

#include <cstdint>
#include <string_view>

namespace tamzil::project {

// Groups the match records by file in order of first appearance, one TextMatch
// per matched line, and stops at `limit` TextMatch entries. `truncated` is set
// only when a further usable match record was left out. Unreadable records are
// skipped; nothing fails.
v1::search::SearchResponse collectRipgrepMatches(std::string_view output, std::int64_t limit);

// The UTF-16 column of a byte offset into the reported line (terminator included).
std::uint32_t columnOfByteOffset(std::string_view line, std::int64_t offset);

}  // namespace tamzil::project
