// Joins and checks local URLs, so that text from the gateway never changes the request line or the host.
#include "Tamzil_Host/Preview/PreviewLocalUrl.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tamzil::host {

namespace {

bool previewIsUrlByte(char c) {
    return c > 0x20 && c < 0x7F && std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

bool previewEscapesWellFormed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
    }
    return true;
}

std::optional<PreviewLocalUrl> previewSplitOrigin(const std::string& origin) {
    const auto separator = origin.find("://");
    if (separator == std::string::npos) return std::nullopt;
    PreviewLocalUrl url;
    url.scheme = origin.substr(0, separator);
    const auto authority = origin.substr(separator + 3);
    const auto colon = authority.find(':');
    url.host = authority.substr(0, colon);
    url.port = colon == std::string::npos ? (url.secure() ? "443" : "80") : authority.substr(colon + 1);
    if (url.host.empty() || url.port.empty()) return std::nullopt;
    return url;
}

}  // namespace

std::optional<PreviewLocalUrl> PreviewLocalUrl::join(const std::string& origin, const std::string& path) {
    auto url = previewSplitOrigin(origin);
    if (!url) return std::nullopt;
    if (path.empty()) return url;
    if (path.front() != '/' && path.front() != '?') return std::nullopt;
    if (!std::all_of(path.begin(), path.end(), previewIsUrlByte) || !previewEscapesWellFormed(path))
        return std::nullopt;
    const auto withoutFragment = path.substr(0, path.find('#'));
    url->target = withoutFragment.empty() || withoutFragment.front() == '?' ? "/" + withoutFragment : withoutFragment;
    return url;
}

}  // namespace tamzil::host
