// Turns a preview's free-form target text into the local http and ws origins of its development server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::host {

// Both carry a scheme, "://", a host and an optional ":port"; never a path.
struct PreviewOrigins {
    std::string http;
    std::string ws;
};

// A bare port, a host name with an optional port, or a URL whose scheme and path
// are ignored; nullopt when the target names no usable server.
std::optional<PreviewOrigins> resolvePreviewTarget(const std::string& target);
// The same on a loop: a development host's origins come from the portless tool's files, read
// in bounded steps of the system family's disk-work runner (past a bound, that step's
// UNAVAILABLE naming the file); a target that names a port or a plain host reads nothing.
boost::asio::awaitable<std::optional<PreviewOrigins>> resolvePreviewTargetBounded(std::string target);

// The port of a target or of an origin made from one, as every reader of targets takes it:
// ASCII digits, leading zeros allowed, 1 to 65535.
std::optional<std::uint16_t> previewTargetPort(std::string_view digits);

}  // namespace tamzil::host
