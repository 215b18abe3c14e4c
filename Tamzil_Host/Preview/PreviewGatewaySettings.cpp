// Reads the preview gateway's address and the optional extra trust anchor.
#include "Tamzil_Host/Preview/PreviewGatewaySettings.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tamzil::host {

namespace {

std::string previewGatewayVariable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::optional<unsigned> previewGatewayPort(std::string_view text) {
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
        return std::nullopt;
    return port;
}

}  // namespace

std::string PreviewGatewaySettings::addressText() {
    const auto overridden = previewGatewayVariable(addressVariable);
    return overridden.empty() ? std::string(TAMZIL_PREVIEW_GATEWAY) : overridden;
}

std::optional<PreviewGatewayAddress> PreviewGatewaySettings::parse(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(0, close + 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
        if (!rest.empty() && port.empty()) return std::nullopt;
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    if (host.empty() || host.find_first_of(" \t\r\n/") != std::string_view::npos) return std::nullopt;
    PreviewGatewayAddress address{std::string(host), defaultPort};
    if (!port.empty()) {
        const auto number = previewGatewayPort(port);
        if (!number) return std::nullopt;
        address.port = *number;
    }
    return address;
}

std::string PreviewGatewaySettings::extraTrustAnchorPem() {
    const auto file = previewGatewayVariable(extraTrustAnchorVariable);
    if (file.empty()) return {};
    std::ifstream input(file);
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

}  // namespace tamzil::host
