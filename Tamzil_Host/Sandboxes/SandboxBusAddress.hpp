// Whether a bus address names a server on this machine's loopback, which a sandbox cannot reach.
#pragma once

#include <string_view>

namespace tamzil::host {

class SandboxBusAddress {
public:
    // True when a server of the setting (one URL or a comma-separated list of them) has a loopback
    // host: the name "localhost" in any case, an IPv4 address of 127.0.0.0/8 in any form the resolver
    // takes ("127.1" too), ::1 or an IPv4-mapped loopback address, or the unspecified address.
    static bool namesLoopbackServer(std::string_view setting);

    // The host of one server URL ("scheme://user:password@host:port/path", the scheme optional),
    // without the brackets of an IPv6 literal, read as libnats reads it: the user info ends at
    // the last '@', and an empty host is "localhost".
    static std::string_view hostOf(std::string_view url);
};

}  // namespace tamzil::host
