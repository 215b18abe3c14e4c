#include "Platform/Text/UnicodeText.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace tamzil::platform {

bool UnicodeText::isWhitespaceOrNewline(char32_t codePoint) {
    return u_isUWhiteSpace(static_cast<UChar32>(codePoint));
}

std::size_t UnicodeText::decodeAt(std::string_view text, std::size_t offset, int& codePoint) {
    int32_t index = static_cast<int32_t>(offset);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, static_cast<int32_t>(text.size()), c);
    codePoint = c;
    return static_cast<std::size_t>(index);
}

namespace {

// The end of the run of ASCII bytes from offset on, eight bytes at a time: most
// text the host checks (JSON, source, agent output) is ASCII.
std::size_t endOfAscii(std::string_view text, std::size_t offset) {
    constexpr std::uint64_t highBits = 0x8080808080808080ull;
    while (offset + sizeof(std::uint64_t) <= text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + offset, sizeof word);
        if (word & highBits) break;
        offset += sizeof word;
    }
    while (offset < text.size() && static_cast<unsigned char>(text[offset]) < 0x80) ++offset;
    return offset;
}

}  // namespace

bool UnicodeText::isValidUtf8(std::string_view text) {
    for (std::size_t offset = endOfAscii(text, 0); offset < text.size(); offset = endOfAscii(text, offset)) {
        int codePoint = 0;
        offset = decodeAt(text, offset, codePoint);
        if (codePoint < 0) return false;
    }
    return true;
}

std::string UnicodeText::replacingIllFormedSequences(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string repaired;
    repaired.reserve(text.size() + 8);
    forEachCodePoint(text, [&repaired](int codePoint, std::string_view bytes) {
        if (codePoint >= 0) repaired.append(bytes);
        else repaired.append("\xEF\xBF\xBD");
    });
    return repaired;
}

template <typename Predicate>
std::string_view UnicodeText::trimWhere(std::string_view text, Predicate&& isTrimmed) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        int codePoint = 0;
        const std::size_t next = decodeAt(text, begin, codePoint);
        if (codePoint < 0 || !isTrimmed(static_cast<char32_t>(codePoint))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        int32_t index = static_cast<int32_t>(end);
        UChar32 c = 0;
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(begin), index, c);
        if (c < 0 || !isTrimmed(static_cast<char32_t>(c))) break;
        end = static_cast<std::size_t>(index);
    }
    return text.substr(begin, end - begin);
}

std::string_view UnicodeText::trimWhitespaceAndNewlines(std::string_view text) {
    return trimWhere(text, [](char32_t c) { return isWhitespaceOrNewline(c); });
}

bool UnicodeText::isInvisibleFormatting(char32_t codePoint) {
    const auto character = static_cast<UChar32>(codePoint);
    return u_charType(character) == U_FORMAT_CHAR || u_hasBinaryProperty(character, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool UnicodeText::isNewline(char32_t codePoint) {
    return (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85 || codePoint == 0x2028 || codePoint == 0x2029;
}

std::string_view UnicodeText::trimWhitespace(std::string_view text) {
    return trimWhere(text, [](char32_t c) { return isWhitespaceOrNewline(c) && !isNewline(c); });
}

}  // namespace tamzil::platform
