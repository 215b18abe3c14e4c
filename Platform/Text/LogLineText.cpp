// LogLineText: one escape for each character a log line cannot hold as it is.
#include "Platform/Text/LogLineText.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <cstdio>

namespace tamzil::platform {

namespace {

bool isControl(int codePoint) { return codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0); }

bool isSeparator(int codePoint) { return codePoint == 0x2028 || codePoint == 0x2029; }

bool needsEscape(int codePoint) {
    return isControl(codePoint) || isSeparator(codePoint) ||
           UnicodeText::isInvisibleFormatting(static_cast<char32_t>(codePoint));
}

void appendUnitEscape(std::string& out, unsigned unit) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04X", unit);
    out += escape;
}

// Always six characters a unit, as JSON writes it: a longer number could run into a hex digit after it.
void appendUnicodeEscape(std::string& out, int codePoint) {
    const auto value = static_cast<unsigned>(codePoint);
    if (value < 0x10000) return appendUnitEscape(out, value);
    const unsigned offset = value - 0x10000;
    appendUnitEscape(out, 0xD800 + (offset >> 10));
    appendUnitEscape(out, 0xDC00 + (offset & 0x3FF));
}

void appendCodePointEscape(std::string& out, int codePoint) {
    switch (codePoint) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: appendUnicodeEscape(out, codePoint);
    }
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
        else if (codePoint == '\\')
            out += "\\\\";
        else if (needsEscape(codePoint))
            appendCodePointEscape(out, codePoint);
        else
            out += bytes;
    });
    return out;
}

std::string LogLineText::escapedJson(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    UnicodeText::forEachCodePoint(json, [&out](int codePoint, std::string_view bytes) {
        if (codePoint < 0)
            appendByteEscapes(out, bytes);
        else if (needsEscape(codePoint))
            appendUnicodeEscape(out, codePoint);
        else
            out += bytes;
    });
    return out;
}

}  // namespace tamzil::platform
