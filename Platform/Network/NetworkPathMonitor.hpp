// Watches whether the machine has a usable network path and over which kinds of interface.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tamzil::platform {

// The network as a connection would see it now.
struct NetworkPath {
    // A non-loopback interface is up with an address and a default route exists.
    bool satisfied = false;
    // One entry per usable interface: "wifi", "cellular", "wiredEthernet",
    // "loopback" or "other"; sorted.
    std::vector<std::string> interfaceTypes;

    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// "up:" and the sorted types joined by "," when satisfied, else "down".
std::string pathSignature(const NetworkPath& path);

// Reports the path to its handler once at start and again after every change.
// The handler runs on the monitor's own thread; owners post from it to their
// own executor. It must not cancel or destroy the monitor, nor wait for a lock
// that a caller of cancel may hold (cancel waits for the handler to return).
class NetworkPathMonitor {
public:
    using Handler = std::function<void(const NetworkPath&)>;

    virtual ~NetworkPathMonitor() = default;
    // Once per monitor. Throws std::system_error when the watch cannot be set up.
    virtual void start(Handler handler) = 0;
    // Stops the watch and waits for the handler to return; idempotent.
    virtual void cancel() = 0;
};

// The Linux monitor: rtnetlink announces link, address and route changes; each
// one recomputes the path from the interface list and the routing tables.
class NetlinkPathMonitor final : public NetworkPathMonitor {
public:
    // Where the facts are read; tests point them at fake folders.
    struct Sources {
        std::filesystem::path interfaceFolder = "/sys/class/net";
        std::filesystem::path ipv4Routes = "/proc/net/route";
        std::filesystem::path ipv6Routes = "/proc/net/ipv6_route";
    };

    NetlinkPathMonitor();
    explicit NetlinkPathMonitor(Sources sources);
    ~NetlinkPathMonitor() override;
    NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
    NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

    void start(Handler handler) override;
    void cancel() override;

    // The path as it is now.
    static NetworkPath currentPath(const Sources& sources);
    // The type of one interface from its flags, its hardware type (ARPHRD_*) and its sysfs folder.
    static std::string interfaceType(unsigned int flags, unsigned short hardwareType, const std::filesystem::path& interfaceFolder);
    // True when either table (the text of /proc/net/route and /proc/net/ipv6_route)
    // holds a usable default route through an interface other than loopback.
    static bool hasDefaultRoute(std::string_view ipv4Routes, std::string_view ipv6Routes);

private:
    void watch();

    Sources sources_;
    Handler handler_;
    int netlink_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace tamzil::platform
