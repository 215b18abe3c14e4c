#pragma once

#include <string>
#include <string_view>

namespace tamzil::platform {

// Unicode helpers over UTF-8 text, shared so that every component trims and
// classifies white space the same way.
class UnicodeText {
public:
    // True for the Unicode white-space and newline set (the White_Space property:
    // the Z categories, U+0009 to U+000D and U+0085).
    static bool isWhitespaceOrNewline(char32_t codePoint);

    // The text without white space and line breaks at either end. Ill-formed
    // UTF-8 bytes are kept as they are; they are never white space.
    static std::string_view trimWhitespaceAndNewlines(std::string_view text);

    // True for the line breaks among them: U+000A to U+000D, U+0085, U+2028, U+2029.
    static bool isNewline(char32_t codePoint);

    // True for a character that shows nothing or turns the text around it: the format
    // category Cf (U+200B, U+202E, U+FEFF, U+00AD, the direction marks and isolates) and the
    // rest of Default_Ignorable_Code_Point (variation selectors, fillers, U+034F, ...).
    static bool isInvisibleFormatting(char32_t codePoint);

    // The text without white space at either end; line breaks are kept.
    static std::string_view trimWhitespace(std::string_view text);

    // True when every byte sequence is well-formed UTF-8.
    static bool isValidUtf8(std::string_view text);

    // The text with each ill-formed byte sequence (its maximal subpart) replaced
    // by U+FFFD, so that it can go where UTF-8 is required.
    static std::string replacingIllFormedSequences(std::string_view text);

    // Calls visit(codePoint, bytes) for each code point in order; an ill-formed
    // byte sequence is visited with codePoint < 0 and its raw bytes.
    template <typename Visitor>
    static void forEachCodePoint(std::string_view text, Visitor&& visit);

private:
    template <typename Predicate>
    static std::string_view trimWhere(std::string_view text, Predicate&& isTrimmed);
    static std::size_t decodeAt(std::string_view text, std::size_t offset, int& codePoint);
};

template <typename Visitor>
void UnicodeText::forEachCodePoint(std::string_view text, Visitor&& visit) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        int codePoint = 0;
        const std::size_t next = decodeAt(text, offset, codePoint);
        visit(codePoint, text.substr(offset, next - offset));
        offset = next;
    }
}

}  // namespace tamzil::platform
