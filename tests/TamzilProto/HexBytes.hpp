#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamzil::testing {

// "0A 06 2F" as bytes; blanks are ignored.
inline std::string fromHex(std::string_view hex) {
    std::string bytes;
    int high = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) throw std::invalid_argument("not a hex digit");
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

inline std::string toHex(std::string_view bytes) {
    std::string hex;
    for (unsigned char byte : bytes) {
        char pair[5];
        std::snprintf(pair, sizeof pair, hex.empty() ? "%02X" : " %02X", byte);
        hex += pair;
    }
    return hex;
}

}  // namespace tamzil::testing
