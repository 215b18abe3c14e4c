// Text helpers of the transcript scanner: trimming, lower case and the composed text order.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::transcripts {

// White space and newlines off both ends.
std::string_view trimmedText(std::string_view text);
// Unicode lower case (root locale); plain ASCII takes a fast path.
std::string lowercasedText(std::string_view text);
// Order by the Unicode scalar values of the NFC forms: byte order for ASCII text.
int compareComposed(std::string_view a, std::string_view b);
inline bool composedLess(std::string_view a, std::string_view b) { return compareComposed(a, b) < 0; }

}  // namespace tamzil::transcripts
