// Where the preview gateway is: its address from the build or the environment, and an extra trust anchor for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamzil::host {

struct PreviewGatewayAddress {
    std::string host;
    unsigned port = 0;
};

class PreviewGatewaySettings {
public:
    static constexpr const char* addressVariable = "TAMZIL_PREVIEW_GATEWAY";
    static constexpr const char* extraTrustAnchorVariable = "TAMZIL_PREVIEW_GATEWAY_CA_FILE";
    static constexpr unsigned defaultPort = 50051;

    PreviewGatewaySettings() = delete;

    // The variable when set and not empty, else the build's value; empty when neither sets one.
    static std::string addressText();
    // "host" or "host:port" ("[v6]" or "[v6]:port" for IPv6 literals); nullopt when malformed.
    static std::optional<PreviewGatewayAddress> parse(std::string_view text);
    // PEM text of a certificate trusted besides the system's roots; empty when unset.
    static std::string extraTrustAnchorPem();
};

}  // namespace tamzil::host
