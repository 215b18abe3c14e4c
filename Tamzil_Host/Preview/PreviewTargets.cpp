// Resolves preview targets: bare ports to loopback, names to ".localhost" hosts, portless names through the router.
#include "Tamzil_Host/Preview/PreviewTargets.hpp"

#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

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

}  // namespace

std::optional<std::uint16_t> previewTargetPort(std::string_view digits) {
    if (!previewAllDigits(digits)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<PreviewOrigins> resolvePreviewTarget(const std::string& target) {
    auto text = previewLowered(previewTrimmedBlanks(target));
    if (const auto scheme = text.find("://"); scheme != std::string::npos) text = text.substr(scheme + 3);
    if (const auto slash = text.find('/'); slash != std::string::npos) text = text.substr(0, slash);
    if (text.empty()) return std::nullopt;
    if (previewAllDigits(text)) return previewLoopbackPort(text);
    if (!previewIsHostForm(text)) return std::nullopt;
    const auto colon = text.find(':');
    auto host = text.substr(0, colon);
    const auto portPart = colon == std::string::npos ? std::string() : text.substr(colon);
    if (host.find('.') == std::string::npos && host != "localhost") host += ".localhost";
    if (!portPart.empty() || host == "localhost" || !NetworkHandlers::isLocalDevHost(host))
        return PreviewOrigins{"http://" + host + portPart, "ws://" + host + portPart};
    auto [http, ws] = NetworkHandlers::portlessOrigins(host);
    return PreviewOrigins{std::move(http), std::move(ws)};
}

asio::awaitable<std::optional<PreviewOrigins>> resolvePreviewTargetOnPool(std::string target) {
    auto resolve = [target = std::move(target)] { return resolvePreviewTarget(target); };
    std::optional<PreviewOrigins> origins = co_await awaitPoolWork(ProcessRunner::blockingPool(), std::move(resolve));
    co_return origins;
}

}  // namespace tamzil::host
