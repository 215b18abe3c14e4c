// Utf8Cut: cuts of UTF-8 text at byte and character limits.
#include "Platform/Text/Utf8Cut.hpp"

namespace tamzil::platform {

std::string_view Utf8Cut::toBytes(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && isContinuation(text[cut])) --cut;
    return text.substr(0, cut);
}

void Utf8Cut::dropCutCharacter(std::string& text, std::size_t limit) {
    if (text.size() < limit) return;
    // The longest character is four bytes, so its lead byte is at most four continuation bytes back.
    std::size_t lead = text.size();
    while (lead > 0 && text.size() - lead < 4 && isContinuation(text[lead - 1])) --lead;
    if (lead == 0) return;
    const auto first = static_cast<unsigned char>(text[lead - 1]);
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (text.size() - (lead - 1) < length) text.resize(lead - 1);
}

std::string_view Utf8Cut::toCharacters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t characters = 0; at < text.size() && characters < count; ++characters) {
        ++at;
        while (at < text.size() && isContinuation(text[at])) ++at;
    }
    return text.substr(0, at);
}

std::string Utf8Cut::forLog(std::string_view text, std::size_t count) {
    const std::string_view kept = toCharacters(text, count);
    return kept.size() < text.size() ? std::string(kept) + "\u2026" : std::string(text);
}

}  // namespace tamzil::platform
