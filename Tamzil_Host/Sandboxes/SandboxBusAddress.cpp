// Reads the hosts of a bus address setting and tells the loopback ones apart.
#include "Tamzil_Host/Sandboxes/SandboxBusAddress.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace tamzil::host {

namespace {

std::string_view sandboxBusTrimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool sandboxBusIsLocalhostName(std::string_view host) {
    constexpr std::string_view name = "localhost";
    return host.size() == name.size() && std::equal(host.begin(), host.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// As the resolver reads a numeric IPv4 host: dotted parts in decimal, octal or hex, fewer than four allowed.
bool sandboxBusIsLoopbackV4(const std::string& host) {
    in_addr address{};
    if (host.empty() || host.find_first_of(" \t") != std::string::npos || ::inet_aton(host.c_str(), &address) == 0)
        return false;
    const auto value = ntohl(address.s_addr);
    return (value >> 24) == 127 || value == 0;
}

bool sandboxBusIsLoopbackV6(const std::string& host) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v6(host, error);
    if (error) return false;
    if (address.is_v4_mapped()) {
        const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address);
        return v4.is_loopback() || v4.is_unspecified();
    }
    return address.is_loopback() || address.is_unspecified();
}

}  // namespace

std::string_view SandboxBusAddress::hostOf(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    // The user info runs to the last '@', as libnats splits it: a password may hold a '/'.
    if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    url = url.substr(0, url.find_first_of("/?#"));
    if (!url.empty() && url.front() == '[') {
        const auto close = url.find(']');
        // An unclosed literal names no host a resolver takes.
        return close == std::string_view::npos ? url : url.substr(1, close - 1);
    }
    const auto host = url.substr(0, url.find(':'));
    // libnats dials localhost where the host is left out.
    return host.empty() ? std::string_view("localhost") : host;
}

bool SandboxBusAddress::namesLoopbackServer(std::string_view setting) {
    while (true) {
        const auto comma = setting.find(',');
        const auto server = sandboxBusTrimmed(setting.substr(0, comma));
        // An empty entry of the list is no server at all.
        const std::string host(server.empty() ? std::string_view() : hostOf(server));
        if (sandboxBusIsLocalhostName(host) || sandboxBusIsLoopbackV4(host) || sandboxBusIsLoopbackV6(host)) return true;
        if (comma == std::string_view::npos) return false;
        setting.remove_prefix(comma + 1);
    }
}

}  // namespace tamzil::host
