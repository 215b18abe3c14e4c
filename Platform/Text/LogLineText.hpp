// Writing outside text into a log line so that it stays one line and reads back as it was.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::platform {

// A log line as it may be written: one line whatever it quotes. Texts from outside (a phone's
// label, a path, an agent's output) reach log lines; a line feed in one would start a line that
// looks like the host's own, and a direction mark would turn the line around it.
//
// The escaping is one to one: every backslash written begins an escape of fixed length, so two
// different texts never give one line.
class LogLineText {
public:
    // The line with "\" written as "\\", control characters as escapes ("\n", "\t", "\u001B"),
    // invisible formatting characters and the line and paragraph separators as "\uXXXX" (beyond
    // the first plane as two, "\uD83D\uDE00" style), and ill-formed UTF-8 bytes as "\xNN"; the
    // rest as it is.
    static std::string escaped(std::string_view line);
    // JSON text as nlohmann's dump writes it (valid UTF-8, its own escapes already in place):
    // its backslashes stay as they are, and what escaped() writes as an escape becomes a JSON
    // "\uXXXX" escape, so the text stays the same JSON, on one line.
    static std::string escapedJson(std::string_view json);
};

}  // namespace tamzil::platform
