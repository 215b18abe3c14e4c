// InstallTarget: targets parsed by hand; nothing in them reaches a path other than as one name inside a build folder.
#include "Tamzil_Host/AppBuilds/InstallTarget.hpp"

namespace tamzil::host {

namespace {

int installHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> InstallTarget::percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = installHexValue(text[i + 1]);
        const int low = installHexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

InstallTarget InstallTarget::split(std::string_view target) {
    const auto fragment = target.find('#');
    if (fragment != std::string_view::npos) target = target.substr(0, fragment);
    const auto question = target.find('?');
    const std::string_view rawPath = target.substr(0, question);
    InstallTarget result;
    result.path = percentDecoded(rawPath).value_or(std::string(rawPath));
    if (question == std::string_view::npos) return result;
    std::string_view query = target.substr(question + 1);
    std::vector<std::string> tokens;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto equals = item.find('=');
        const auto name = percentDecoded(item.substr(0, equals));
        if (!name || *name != "token" || equals == std::string_view::npos) continue;
        const auto value = percentDecoded(item.substr(equals + 1));
        if (value && !value->empty()) tokens.push_back(*value);
    }
    if (tokens.size() == 1) result.token = tokens.front();
    return result;
}

std::vector<std::string> InstallTarget::pieces(std::string_view path, std::string_view prefix) {
    std::vector<std::string> out;
    if (path.substr(0, prefix.size()) != prefix) return out;
    std::string_view rest = path.substr(prefix.size());
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) out.emplace_back(piece);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return out;
}

}  // namespace tamzil::host
