#include "Platform/Text/LogLineText.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <cstdio>

namespace tamzil::platform {

namespace {

bool isControl(int codePoint) { return codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0); }

std::string codePointEscape(int codePoint) {
    switch (codePoint) {
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
    }
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(codePoint));
    return escape;
}

void appendByteEscapes(std::string& out, std::string_view bytes) {
    for (const char byte : bytes) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(byte)));
        out += escape;
    }
}

}  // namespace

std::string LogLineText::escaped(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    UnicodeText::forEachCodePoint(line, [&out](int codePoint, std::string_view bytes) {
        if (codePoint < 0)
            appendByteEscapes(out, bytes);
        else if (isControl(codePoint) || UnicodeText::isInvisibleFormatting(static_cast<char32_t>(codePoint)))
            out += codePointEscape(codePoint);
        else
            out += bytes;
    });
    return out;
}

}  // namespace tamzil::platform
