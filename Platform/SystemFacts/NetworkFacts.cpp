#include "Platform/SystemFacts/NetworkFacts.hpp"

#include <arpa/inet.h>
#include <fstream>
#include <ifaddrs.h>
#include <limits>
#include <net/if.h>
#include <netdb.h>
#include <sstream>

namespace tamzil::platform {

namespace {

// ARPHRD_* values of /sys/class/net/<name>/type.
constexpr int ethernetType = 1;
constexpr int pppType = 512;
constexpr int noneType = 65534;  // tun and WireGuard devices

std::string kindOf(const std::filesystem::path& interface) {
    std::error_code error;
    if (std::filesystem::exists(interface / "wireless", error) || std::filesystem::exists(interface / "phy80211", error))
        return "wifi";
    if (std::filesystem::exists(interface / "tun_flags", error)) return "vpn";
    std::ifstream in(interface / "type");
    int type = -1;
    in >> type;
    if (type == pppType || type == noneType) return "vpn";
    if (type == ethernetType && std::filesystem::exists(interface / "device", error) &&
        !std::filesystem::exists(interface / "bridge", error))
        return "ethernet";
    return "other";
}

}  // namespace

std::map<std::string, std::string> NetworkFacts::interfaceKinds() const {
    std::map<std::string, std::string> kinds;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(sysClassNet_, error))
        kinds[entry.path().filename().string()] = kindOf(entry.path());
    return kinds;
}

std::optional<std::string> NetworkFacts::primaryInterfaceName() const {
    std::ifstream in(procNetRoute_);
    std::string line;
    std::getline(in, line);  // the column names
    std::optional<std::string> best;
    long bestMetric = std::numeric_limits<long>::max();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCount, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
        if (destination != "00000000" || mask != "00000000") continue;
        const long value = std::strtol(metric.c_str(), nullptr, 10);
        if (value < bestMetric) {
            bestMetric = value;
            best = name;
        }
    }
    return best;
}

std::vector<NetworkFacts::Address> NetworkFacts::ipv4Addresses() {
    std::vector<Address> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char host[1025] = {};
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        if (host[0] == '\0') continue;
        addresses.push_back({entry->ifa_name, host});
    }
    ::freeifaddrs(list);
    return addresses;
}

}  // namespace tamzil::platform
