// Turns a preview's free-form target text into the local http and ws origins of its development server.
#pragma once

#include <optional>
#include <string>

namespace tamzil::host {

// Both carry a scheme, "://", a host and an optional ":port"; never a path.
struct PreviewOrigins {
    std::string http;
    std::string ws;
};

// A bare port, a host name with an optional port, or a URL whose scheme and path
// are ignored; nullopt when the target names no usable server.
std::optional<PreviewOrigins> resolvePreviewTarget(const std::string& target);

}  // namespace tamzil::host
