// Line counts and character counts of UTF-8 text, as the mirror and the fs replies report them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tamzil::files {

// 0 for ""; else line feeds + 1, less one when the text ends with a line feed.
std::int64_t snapshotLineCount(std::string_view text);

// 0 for ""; else the number of pieces between line feeds (a final line feed opens one more).
std::int64_t editLineCount(std::string_view text);

// Extended grapheme clusters (a CR LF pair counts once), through ICU.
std::int64_t graphemeCount(std::string_view utf8);

// What fs.read reports of a text file's bytes.
struct TextFacts {
    // As UnicodeText::isValidUtf8.
    bool validUtf8 = false;
    std::int64_t lineFeeds = 0;
    // As graphemeCount; 0 when the bytes are not UTF-8.
    std::int64_t graphemes = 0;
};

// Validity, line feeds and graphemes in one pass over the bytes: ASCII is taken
// sixteen bytes at a time, and only the stretches around other bytes go through
// ICU (between two ASCII bytes there is always a cluster boundary, except inside
// CR LF).
TextFacts measureText(std::string_view bytes);

// The value clamped into int32, for the wire's int32 fields.
std::int32_t clampToInt32(std::int64_t value);

}  // namespace tamzil::files
