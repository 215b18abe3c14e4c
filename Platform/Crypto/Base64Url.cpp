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

std::optional<std::string> base64UrlDecode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    return base64Decode(standard);
}

}  // namespace tamzil::platform
