// Resolves preview targets: bare ports to loopback, names to ".localhost" hosts, portless names through the router.
#include "Tamzil_Host/Preview/PreviewTargets.hpp"

#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

bool previewIsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool previewAllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), previewIsAsciiDigit);
}

std::optional<PreviewOrigins> previewLoopbackPort(const std::string& text) {
    if (!previewTargetPort(text)) return std::nullopt;
    return PreviewOrigins{"http://127.0.0.1:" + text, "ws://127.0.0.1:" + text};
}

// ^[a-z0-9.-]+(:port)?$, the port read as everywhere else so that its origin is always usable.
bool previewIsHostForm(const std::string& text) {
    const auto colon = text.find(':');
    const auto host = text.substr(0, colon);
    const bool hostOk = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || previewIsAsciiDigit(c) || c == '.' || c == '-';
    });
    return hostOk && (colon == std::string::npos || previewTargetPort(std::string_view(text).substr(colon + 1)));
}

// A target as read before the portless tool is asked: its origins when they follow from its
// text alone, else the host whose origins the tool's files decide.
struct PreviewTargetReading {
    std::optional<PreviewOrigins> origins;
    std::string host;
};

std::optional<PreviewTargetReading> previewTargetReading(const std::string& target) {
    auto text = previewLowered(previewTrimmedBlanks(target));
    if (const auto scheme = text.find("://"); scheme != std::string::npos) text = text.substr(scheme + 3);
    if (const auto slash = text.find('/'); slash != std::string::npos) text = text.substr(0, slash);
    if (text.empty()) return std::nullopt;
    if (previewAllDigits(text)) {
        auto origins = previewLoopbackPort(text);
        if (!origins) return std::nullopt;
        return PreviewTargetReading{std::move(origins), {}};
    }
    if (!previewIsHostForm(text)) return std::nullopt;
    const auto colon = text.find(':');
    auto host = text.substr(0, colon);
    const auto portPart = colon == std::string::npos ? std::string() : text.substr(colon);
    if (host.find('.') == std::string::npos && host != "localhost") host += ".localhost";
    if (!portPart.empty() || host == "localhost")
        return PreviewTargetReading{PreviewOrigins{"http://" + host + portPart, "ws://" + host + portPart}, {}};
    return PreviewTargetReading{std::nullopt, std::move(host)};
}

PreviewOrigins previewPlainOrigins(const std::string& host) { return PreviewOrigins{"http://" + host, "ws://" + host}; }

}  // namespace

std::optional<std::uint16_t> previewTargetPort(std::string_view digits) {
    if (!previewAllDigits(digits)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<PreviewOrigins> resolvePreviewTarget(const std::string& target) {
    auto reading = previewTargetReading(target);
    if (!reading) return std::nullopt;
    if (reading->origins) return std::move(reading->origins);
    if (!NetworkHandlers::isLocalDevHost(reading->host)) return previewPlainOrigins(reading->host);
    auto [http, ws] = NetworkHandlers::portlessOrigins(reading->host);
    return PreviewOrigins{std::move(http), std::move(ws)};
}

asio::awaitable<std::optional<PreviewOrigins>> resolvePreviewTargetBounded(std::string target) {
    auto reading = previewTargetReading(target);
    if (!reading) co_return std::nullopt;
    if (reading->origins) co_return std::move(reading->origins);
    const bool local = co_await NetworkHandlers::localDevHost(reading->host);
    if (!local) co_return previewPlainOrigins(reading->host);
    auto origins = co_await NetworkHandlers::portlessOriginsOf(reading->host);
    co_return PreviewOrigins{std::move(origins.first), std::move(origins.second)};
}

}  // namespace tamzil::host
