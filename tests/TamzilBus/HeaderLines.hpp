#pragma once

#include "TamzilBus/BusConnectionConfig.hpp"

#include <sstream>
#include <string>
#include <string_view>

namespace tamzil::bus::testing {

// Headers written as "Name: value" lines.
inline BusOutgoingHeaders headerLines(std::string_view text) {
    BusOutgoingHeaders headers;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto valueStart = line.find_first_not_of(' ', colon + 1);
        headers[line.substr(0, colon)] = valueStart == std::string::npos ? "" : line.substr(valueStart);
    }
    return headers;
}

}  // namespace tamzil::bus::testing
