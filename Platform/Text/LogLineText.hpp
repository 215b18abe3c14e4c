#pragma once

#include <string>
#include <string_view>

namespace tamzil::platform {

// A log line as it may be written: one line whatever it quotes. Texts from outside (a phone's
// label, a path, an agent's output) reach log lines; a line feed in one would start a line that
// looks like the host's own, and a direction mark would turn the line around it.
class LogLineText {
public:
    // The line with control characters written as escapes ("\n", "\t", "\u001B"), invisible
    // formatting characters as "\uXXXX", and ill-formed UTF-8 bytes as "\xNN"; the rest as it is.
    static std::string escaped(std::string_view line);
};

}  // namespace tamzil::platform
