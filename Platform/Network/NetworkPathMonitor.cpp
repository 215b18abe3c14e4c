// The network-path monitor over rtnetlink, getifaddrs and the kernel's routing tables.
#include "Platform/Network/NetworkPathMonitor.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tamzil::platform {
namespace {

constexpr unsigned short unknownHardwareType = 0xFFFF;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string deviceType(const std::filesystem::path& interfaceFolder) {
    std::istringstream uevent(readFile(interfaceFolder / "uevent"));
    for (std::string line; std::getline(uevent, line);) {
        if (line.starts_with("DEVTYPE=")) return line.substr(8);
    }
    return {};
}

unsigned long hexField(const std::string& text) {
    try {
        return std::stoul(text, nullptr, 16);
    } catch (const std::exception&) {
        return 0;  // a malformed field never marks a route usable
    }
}

bool ipv4DefaultRoute(std::string_view table) {
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCount, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
        if (iface != "lo" && destination == "00000000" && mask == "00000000" && (hexField(flags) & RTF_UP) != 0) return true;
    }
    return false;
}

bool ipv6DefaultRoute(std::string_view table) {
    std::istringstream lines{std::string(table)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string destination, prefixLength, source, sourcePrefix, nextHop, metric, refCount, use, flags, iface;
        if (!(fields >> destination >> prefixLength >> source >> sourcePrefix >> nextHop >> metric >> refCount >> use >> flags >> iface)) continue;
        const unsigned long bits = hexField(flags);
        // The kernel keeps an unreachable default through lo; it is no way out.
        if (iface != "lo" && destination == std::string(32, '0') && prefixLength == "00" && (bits & RTF_UP) != 0 &&
            (bits & RTF_REJECT) == 0)
            return true;
    }
    return false;
}

struct InterfaceFacts {
    unsigned int flags = 0;
    unsigned short hardwareType = unknownHardwareType;
    bool hasAddress = false;
};

// A link-local IPv6 address appears on every interface that is up; it does not make one usable.
bool countsAsAddress(const sockaddr* address) {
    if (address->sa_family == AF_INET) return true;
    if (address->sa_family != AF_INET6) return false;
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return !IN6_IS_ADDR_LINKLOCAL(&ipv6);
}

std::map<std::string, InterfaceFacts> interfaceFacts() {
    std::map<std::string, InterfaceFacts> facts;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return facts;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        auto& interface = facts[entry->ifa_name];
        interface.flags = entry->ifa_flags;
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_PACKET)
            interface.hardwareType = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr)->sll_hatype;
        else if (countsAsAddress(entry->ifa_addr))
            interface.hasAddress = true;
    }
    ::freeifaddrs(list);
    return facts;
}

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Empties the socket: the messages only say that something changed.
void drain(int socket) {
    char buffer[8192];
    for (;;) {
        const ssize_t received = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0) continue;
        if (received < 0 && (errno == EINTR || errno == ENOBUFS)) continue;  // an overrun: recompute anyway
        return;
    }
}

}  // namespace

std::string pathSignature(const NetworkPath& path) {
    if (!path.satisfied) return "down";
    auto types = path.interfaceTypes;
    std::sort(types.begin(), types.end());
    std::string signature = "up:";
    for (std::size_t i = 0; i < types.size(); ++i) signature += (i == 0 ? "" : ",") + types[i];
    return signature;
}

NetlinkPathMonitor::NetlinkPathMonitor() : NetlinkPathMonitor(Sources{}) {}

NetlinkPathMonitor::NetlinkPathMonitor(Sources sources) : sources_(std::move(sources)) {}

NetlinkPathMonitor::~NetlinkPathMonitor() { cancel(); }

std::string NetlinkPathMonitor::interfaceType(unsigned int flags, unsigned short hardwareType,
                                              const std::filesystem::path& interfaceFolder) {
    if ((flags & IFF_LOOPBACK) != 0) return "loopback";
    std::error_code ignored;
    const std::string devtype = deviceType(interfaceFolder);
    if (std::filesystem::exists(interfaceFolder / "wireless", ignored) || devtype == "wlan") return "wifi";
    if (devtype == "wwan") return "cellular";
    if (hardwareType == ARPHRD_ETHER) return "wiredEthernet";
    return "other";
}

bool NetlinkPathMonitor::hasDefaultRoute(std::string_view ipv4Routes, std::string_view ipv6Routes) {
    return ipv4DefaultRoute(ipv4Routes) || ipv6DefaultRoute(ipv6Routes);
}

NetworkPath NetlinkPathMonitor::currentPath(const Sources& sources) {
    NetworkPath path;
    bool usableOutside = false;
    for (const auto& [name, facts] : interfaceFacts()) {
        const bool usable = (facts.flags & IFF_UP) != 0 && (facts.flags & IFF_RUNNING) != 0 && facts.hasAddress;
        if (!usable) continue;
        path.interfaceTypes.push_back(interfaceType(facts.flags, facts.hardwareType, sources.interfaceFolder / name));
        if ((facts.flags & IFF_LOOPBACK) == 0) usableOutside = true;
    }
    std::sort(path.interfaceTypes.begin(), path.interfaceTypes.end());
    path.satisfied = usableOutside && hasDefaultRoute(readFile(sources.ipv4Routes), readFile(sources.ipv6Routes));
    return path;
}

void NetlinkPathMonitor::start(Handler handler) {
    if (netlink_ >= 0 || thread_.joinable()) throw std::logic_error("network path monitor started twice");
    try {
        netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (netlink_ < 0) throw std::system_error(errno, std::generic_category(), "rtnetlink socket");
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(netlink_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::system_error(errno, std::generic_category(), "rtnetlink bind");
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        handler_ = std::move(handler);
        thread_ = std::thread([this] { watch(); });
    } catch (...) {
        closeIfOpen(netlink_);
        closeIfOpen(wake_);
        throw;
    }
}

void NetlinkPathMonitor::cancel() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    closeIfOpen(netlink_);
    closeIfOpen(wake_);
}

void NetlinkPathMonitor::watch() {
    // Subscribed before this first reading, so no change in between goes unseen.
    NetworkPath last = currentPath(sources_);
    handler_(last);
    pollfd watched[2] = {{netlink_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents != 0) return;
        drain(netlink_);
        NetworkPath now = currentPath(sources_);
        if (now == last) continue;
        last = std::move(now);
        handler_(last);
    }
}

}  // namespace tamzil::platform
