// A local server's address: an origin from a resolved target joined with the browser's path.
#pragma once

#include <optional>
#include <string>

namespace tamzil::host {

struct PreviewLocalUrl {
    std::string scheme;  // "http", "https", "ws" or "wss"
    std::string host;
    std::string port;
    std::string target = "/";  // path and query; never empty, never a fragment

    // nullopt when origin + path is not a valid URL (the path must begin with "/"
    // or "?" and hold only visible URL characters with well-formed escapes).
    static std::optional<PreviewLocalUrl> join(const std::string& origin, const std::string& path);

    bool secure() const { return scheme == "https" || scheme == "wss"; }
    // What connections are pooled by: scheme, host and port.
    std::string originKey() const { return scheme + "://" + host + ":" + port; }
};

}  // namespace tamzil::host
