// percentEncodedForLink: one encoding for every link the build families form.
#include "Tamzil_Host/AppBuilds/BuildLinkText.hpp"

namespace tamzil::host {

std::string percentEncodedForLink(std::string_view text, std::string_view alsoKept) {
    static constexpr const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                                c == '.' || c == '_' || c == '~';
        if (unreserved || alsoKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace tamzil::host
