// Where a managed service answers: its local origin, its development-router host and port, and the TCP probe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tamzil::host {

struct ServiceOrigins {
    std::string http;
    std::string ws;
};

struct ProbeAddress {
    std::string host;
    std::uint16_t port = 0;
};

class ServiceTargets {
public:
    // The local origins of a target given as a port, a host with an optional
    // port, or a URL; nullopt when it is not a local development target.
    static std::optional<ServiceOrigins> resolvePreviewTarget(const std::string& target);
    // A development-router host name named by the target, or nullopt.
    static std::optional<std::string> portlessHost(const std::string& target);
    // The router's port for the host, else for its parent name.
    static std::optional<std::uint16_t> portlessRoutePort(const std::string& host);
    // The same among routes already read.
    static std::optional<std::uint16_t> routePortIn(const std::map<std::int32_t, std::string>& routes, const std::string& host);
    // The host a target would name if the router knows it (the check portlessHost makes before it asks the router).
    static std::optional<std::string> portlessCandidate(const std::string& target);
    static std::optional<ProbeAddress> urlHostAndPort(const std::string& url);
    // The probe address of a target: the router's port for a router host (none
    // when it has no route), else the host and port of its local origin.
    static std::optional<ProbeAddress> probeAddress(const std::string& target, const ServiceOrigins& origins);
    // The same two on a loop: the portless tool's files are read in bounded steps of the system
    // family's disk-work runner (past a bound, that step's UNAVAILABLE naming the file).
    static boost::asio::awaitable<std::optional<ServiceOrigins>> resolvePreviewTargetBounded(std::string target);
    static boost::asio::awaitable<std::optional<ProbeAddress>> probeAddressBounded(std::string target, ServiceOrigins origins);
};

// True when a TCP connection to the address is established within the limit; sends nothing.
boost::asio::awaitable<bool> probePortOpen(std::string host, std::uint16_t port, std::int64_t timeoutMs);

}  // namespace tamzil::host
