#include "Platform/Crypto/Base64Url.hpp"

#include "Platform/Crypto/Digests.hpp"

namespace tamzil::platform {

std::string base64UrlEncode(std::string_view bytes) {
    std::string text = base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
}

// The last character before the padding carries bits beyond the final byte;
// they must be zero, so that each byte string has only one spelling.
bool hasZeroUnusedBits(std::string_view padded) {
    const auto padding = padded.size() - padded.find_last_not_of('=') - 1;
    if (padding == 0 || padding >= padded.size()) return true;
    const int unusedMask = padding == 1 ? 0x03 : 0x0f;
    return (sextet(padded[padded.size() - padding - 1]) & unusedMask) == 0;
}

}  // namespace

std::optional<std::string> base64UrlDecode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    if (!hasZeroUnusedBits(standard)) return std::nullopt;
    return base64Decode(standard);
}

}  // namespace tamzil::platform
