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
// The same on the blocking pool: a development host's origins come from the portless
// tool's files, which a loop thread never reads.
boost::asio::awaitable<std::optional<PreviewOrigins>> resolvePreviewTargetOnPool(std::string target);

// The port of a target or of an origin made from one, as every reader of targets takes it:
// ASCII digits, leading zeros allowed, 1 to 65535.
std::optional<std::uint16_t> previewTargetPort(std::string_view digits);

}  // namespace tamzil::host
