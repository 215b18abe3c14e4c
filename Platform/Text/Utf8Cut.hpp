// Where a UTF-8 text may be cut short to a byte or character limit without splitting a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamzil::platform {

// One rule for every cut of a text to a limit, so that no component splits a character its
// own way. A character here is a byte that is no continuation byte (10xxxxxx) and the
// continuation bytes after it; ill-formed text is cut by the same rule, never repaired.
class Utf8Cut {
public:
    // At most `limit` bytes of the text. A longer text is cut where the byte after the cut
    // begins a character: from the limit, the cut steps back over continuation bytes (to
    // nothing when only such bytes come before). A text within the limit is kept whole.
    static std::string_view toBytes(std::string_view text, std::size_t limit);

    // For a text kept to the first `limit` bytes of a longer one, so that the byte after it is
    // no longer there: once it has reached the limit, its last character is dropped when the
    // cut left it shorter than its lead byte (one of the last five bytes) says it is. A text
    // short of the limit ended where its writer ended it and is kept as it is.
    static void dropCutCharacter(std::string& text, std::size_t limit);

    // The first `count` characters; the text's first byte always begins one, so a run of
    // continuation bytes at its start counts as one character.
    static std::string_view toCharacters(std::string_view text, std::size_t count);

    // The first `count` characters, followed by "…" when anything was cut: a long outside text
    // (a subject, a key, an id) as a log line shows it.
    static std::string forLog(std::string_view text, std::size_t count);

private:
    static bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
};

}  // namespace tamzil::platform
