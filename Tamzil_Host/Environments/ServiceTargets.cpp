// Resolves service targets to probe addresses and probes them over TCP.
#include "Tamzil_Host/Environments/ServiceTargets.hpp"

#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Tamzil_Host/Preview/PreviewTargets.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Read as the preview's target rule reads it, so an origin it made ("127.0.0.1:003000") is always readable here.
std::optional<std::uint16_t> portOf(const std::string& text) { return previewTargetPort(text); }

// Splits "host[:port]" (an IPv6 literal in brackets).
std::optional<std::pair<std::string, std::optional<std::uint16_t>>> splitAuthority(std::string authority) {
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (authority.empty()) return std::nullopt;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        const auto host = authority.substr(1, close - 1);
        if (close + 1 == authority.size()) return std::make_pair(host, std::optional<std::uint16_t>());
        if (authority[close + 1] != ':') return std::nullopt;
        const auto port = portOf(authority.substr(close + 2));
        if (!port) return std::nullopt;
        return std::make_pair(host, std::optional<std::uint16_t>(port));
    }
    const auto colon = authority.find(':');
    if (colon == std::string::npos) return std::make_pair(authority, std::optional<std::uint16_t>());
    const auto port = portOf(authority.substr(colon + 1));
    if (!port || colon == 0) return std::nullopt;
    return std::make_pair(authority.substr(0, colon), std::optional<std::uint16_t>(port));
}

}  // namespace

std::optional<ServiceOrigins> ServiceTargets::resolvePreviewTarget(const std::string& target) {
    auto origins = host::resolvePreviewTarget(target);
    if (!origins) return std::nullopt;
    return ServiceOrigins{std::move(origins->http), std::move(origins->ws)};
}

std::optional<std::string> ServiceTargets::portlessCandidate(const std::string& target) {
    auto text = boost::algorithm::to_lower_copy(trimBlanks(target));
    if (const auto separator = text.find("://"); separator != std::string::npos) text = text.substr(separator + 3);
    text = text.substr(0, text.find('/'));
    if (text.empty() || allDigits(text)) return std::nullopt;
    if (text.find(':') != std::string::npos) return std::nullopt;
    auto host = text.find('.') != std::string::npos ? text : text + ".localhost";
    if (host == "localhost") return std::nullopt;
    return host;
}

std::optional<std::string> ServiceTargets::portlessHost(const std::string& target) {
    auto host = portlessCandidate(target);
    if (!host || !NetworkHandlers::isLocalDevHost(*host)) return std::nullopt;
    return host;
}

std::optional<std::uint16_t> ServiceTargets::portlessRoutePort(const std::string& host) {
    return routePortIn(NetworkHandlers::loadPortlessRoutes(), host);
}

std::optional<std::uint16_t> ServiceTargets::routePortIn(const std::map<std::int32_t, std::string>& routes,
                                                         const std::string& host) {
    std::vector<std::string> candidates{host};
    if (const auto dot = host.find('.'); dot != std::string::npos) candidates.push_back(host.substr(dot + 1));
    for (const auto& candidate : candidates)
        for (const auto& [port, name] : routes)
            if (boost::algorithm::to_lower_copy(name) == candidate && port >= 1 && port <= 65535)
                return static_cast<std::uint16_t>(port);
    return std::nullopt;
}

std::optional<ProbeAddress> ServiceTargets::urlHostAndPort(const std::string& url) {
    std::string scheme;
    std::string rest = url;
    if (const auto separator = url.find("://"); separator != std::string::npos) {
        scheme = boost::algorithm::to_lower_copy(url.substr(0, separator));
        rest = url.substr(separator + 3);
    }
    const auto authority = splitAuthority(rest.substr(0, rest.find_first_of("/?#")));
    if (!authority || authority->first.empty()) return std::nullopt;
    const std::uint16_t port = authority->second.value_or(scheme == "https" ? 443 : 80);
    return ProbeAddress{authority->first, port};
}

std::optional<ProbeAddress> ServiceTargets::probeAddress(const std::string& target, const ServiceOrigins& origins) {
    if (const auto host = portlessHost(target)) {
        const auto port = portlessRoutePort(*host);
        if (!port) return std::nullopt;
        return ProbeAddress{"127.0.0.1", *port};
    }
    return urlHostAndPort(origins.http);
}

asio::awaitable<std::optional<ServiceOrigins>> ServiceTargets::resolvePreviewTargetBounded(std::string target) {
    auto origins = co_await host::resolvePreviewTargetBounded(std::move(target));
    if (!origins) co_return std::nullopt;
    co_return ServiceOrigins{std::move(origins->http), std::move(origins->ws)};
}

asio::awaitable<std::optional<ProbeAddress>> ServiceTargets::probeAddressBounded(std::string target, ServiceOrigins origins) {
    if (auto host = portlessCandidate(target)) {
        const bool routed = co_await NetworkHandlers::localDevHost(*host);
        if (routed) {
            const auto routes = co_await NetworkHandlers::portlessRoutes();
            const auto port = routePortIn(routes, *host);
            if (!port) co_return std::nullopt;
            co_return ProbeAddress{"127.0.0.1", *port};
        }
    }
    co_return urlHostAndPort(origins.http);
}

namespace {

asio::awaitable<bool> connectOnce(std::string host, std::uint16_t port) {
    const auto executor = co_await asio::this_coro::executor;
    boost::system::error_code error;
    asio::ip::tcp::resolver resolver(executor);
    const auto endpoints =
        co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return false;
    asio::ip::tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

asio::awaitable<void> expire(std::int64_t timeoutMs) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0)));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::awaitable<bool> probePortOpen(std::string host, std::uint16_t port, std::int64_t timeoutMs) {
    using namespace asio::experimental::awaitable_operators;
    if (port == 0) co_return false;
    auto outcome = co_await (connectOnce(std::move(host), port) || expire(timeoutMs));
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace tamzil::host
