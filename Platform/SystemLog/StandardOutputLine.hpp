#pragma once

#include <string_view>

namespace tamzil::platform {

// The lines some parts print to standard output ("[Preview] …", "[Simulator] …"): each is
// written whole, under one lock for every thread, and escaped as a log line is, so that a
// phone's or an agent's text inside it cannot start a line of its own.
class StandardOutputLine {
public:
    static void write(std::string_view line);
};

}  // namespace tamzil::platform
