#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::platform {

// What the kernel tells about the machine's network interfaces.
class NetworkFacts {
public:
    struct Address {
        std::string interfaceName;
        std::string ipv4;  // numeric text
    };

    explicit NetworkFacts(std::filesystem::path sysClassNet = "/sys/class/net",
                          std::filesystem::path procNetRoute = "/proc/net/route")
        : sysClassNet_(std::move(sysClassNet)), procNetRoute_(std::move(procNetRoute)) {}

    // Every interface the kernel lists, by name: "wifi" (wireless), "ethernet"
    // (a physical Ethernet device), "vpn" (tunnels and PPP) or "other".
    std::map<std::string, std::string> interfaceKinds() const;
    // The interface of the default IPv4 route with the lowest metric.
    std::optional<std::string> primaryInterfaceName() const;
    // Non-loopback IPv4 addresses in the system's list order; empty when it cannot be read.
    static std::vector<Address> ipv4Addresses();

private:
    std::filesystem::path sysClassNet_;
    std::filesystem::path procNetRoute_;
};

}  // namespace tamzil::platform
