// The network path: its signature, the facts it is computed from, and the live monitor in a namespace of its own.
#include "Platform/Network/NetworkPathMonitor.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace tamzil::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(NetworkPath, Signature) {
    const struct {
        NetworkPath path;
        std::string signature;
    } cases[] = {
        {{false, {}}, "down"},
        {{false, {"wifi"}}, "down"},
        {{true, {}}, "up:"},
        {{true, {"wifi"}}, "up:wifi"},
        {{true, {"wifi", "loopback", "wiredEthernet"}}, "up:loopback,wifi,wiredEthernet"},
        {{true, {"other", "cellular", "wiredEthernet", "wiredEthernet"}}, "up:cellular,other,wiredEthernet,wiredEthernet"},
    };
    for (const auto& c : cases) EXPECT_EQ(pathSignature(c.path), c.signature);
}

TEST(NetworkPath, InterfaceTypes) {
    testing::TemporaryDirectory sysfs;
    const auto make = [&](const std::string& name, const std::string& uevent, bool wireless) {
        fs::create_directories(sysfs.path() / name);
        std::ofstream(sysfs.path() / name / "uevent") << uevent;
        if (wireless) fs::create_directories(sysfs.path() / name / "wireless");
        return sysfs.path() / name;
    };
    const struct {
        unsigned int flags;
        unsigned short hardwareType;
        fs::path folder;
        std::string type;
    } cases[] = {
        {IFF_UP | IFF_LOOPBACK, ARPHRD_LOOPBACK, make("lo", "INTERFACE=lo\n", false), "loopback"},
        {IFF_UP, ARPHRD_ETHER, make("wlp2s0", "DEVTYPE=wlan\nINTERFACE=wlp2s0\n", false), "wifi"},
        {IFF_UP, ARPHRD_ETHER, make("wlan1", "INTERFACE=wlan1\n", true), "wifi"},
        {IFF_UP, ARPHRD_ETHER, make("wwan0", "DEVTYPE=wwan\n", false), "cellular"},
        {IFF_UP, ARPHRD_ETHER, make("enp3s0", "INTERFACE=enp3s0\n", false), "wiredEthernet"},
        {IFF_UP, ARPHRD_ETHER, sysfs.path() / "missing", "wiredEthernet"},
        {IFF_UP, ARPHRD_NONE, make("tun0", "DEVTYPE=tun\n", false), "other"},
        {IFF_UP, ARPHRD_PPP, sysfs.path() / "ppp0", "other"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetlinkPathMonitor::interfaceType(c.flags, c.hardwareType, c.folder), c.type) << c.folder;
}

TEST(NetworkPath, DefaultRoutes) {
    const std::string ipv4Header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const std::string ipv4Default = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    const std::string ipv4Subnet = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    const std::string ipv4DefaultDown = "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";
    const std::string zeros(32, '0');
    const std::string ipv6Unreachable = zeros + " 00 " + zeros + " 00 " + zeros + " ffffffff 00000001 00000000 00200200 lo\n";
    const std::string ipv6Default = zeros + " 00 " + zeros + " 00 fe800000000000000000000000000001 00000400 00000001 00000000 00450003 wlan0\n";
    const std::string ipv6Subnet = "20010db8000000000000000000000000 40 " + zeros + " 00 " + zeros + " 00000100 00000001 00000000 00000001 wlan0\n";
    const struct {
        std::string ipv4;
        std::string ipv6;
        bool found;
    } cases[] = {
        {ipv4Header + ipv4Subnet + ipv4Default, "", true},
        {ipv4Header + ipv4Subnet, ipv6Unreachable + ipv6Subnet, false},
        {ipv4Header + ipv4DefaultDown, "", false},
        {ipv4Header, ipv6Unreachable + ipv6Default, true},
        {"lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "", false},
        {"", "", false},
        {ipv4Header + "eth0 garbage\n", "short line\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(NetlinkPathMonitor::hasDefaultRoute(c.ipv4, c.ipv6), c.found) << c.ipv4 << c.ipv6;
}

// Collects the reports of one monitor for the test thread to wait on.
class Reports {
public:
    NetworkPathMonitor::Handler handler() {
        return [this](const NetworkPath& path) {
            std::lock_guard lock(mutex_);
            paths_.push_back(path);
            changed_.notify_all();
        };
    }
    // The first report from index on that matches; nullopt after the deadline.
    template <typename Predicate>
    std::optional<NetworkPath> await(Predicate matches, std::chrono::seconds deadline = 30s) {
        std::unique_lock lock(mutex_);
        std::optional<NetworkPath> found;
        changed_.wait_for(lock, deadline, [&] {
            for (; next_ < paths_.size(); ++next_) {
                if (!matches(paths_[next_])) continue;
                found = paths_[next_++];
                return true;
            }
            return false;
        });
        return found;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return paths_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NetworkPath> paths_;
    std::size_t next_ = 0;
};

TEST(NetlinkPathMonitor, ReportsAtStartAndCancelsPromptly) {
    Reports reports;
    auto monitor = std::make_unique<NetlinkPathMonitor>();
    monitor->start(reports.handler());
    const auto first = reports.await([](const NetworkPath&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, NetlinkPathMonitor::currentPath(NetlinkPathMonitor::Sources{}));
    EXPECT_THROW(monitor->start(reports.handler()), std::logic_error);

    const auto before = std::chrono::steady_clock::now();
    monitor->cancel();
    // A cancel that did not wake the watch would wait for ever. Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    const auto reported = reports.count();
    monitor->cancel();
    monitor.reset();
    EXPECT_EQ(reports.count(), reported);
}

void run(const std::string& command) {
    if (std::system((command + " 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::_Exit(10);
    }
}

// In a network namespace of its own (no address here is ever sent to): the
// path goes from nothing to loopback only, to a usable one, and back down.
[[noreturn]] void followChangesInOwnNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare");
        std::_Exit(11);
    }
    Reports reports;
    NetlinkPathMonitor monitor;
    monitor.start(reports.handler());
    const auto expect = [&](int failure, const std::string& signature, const std::vector<std::string>& types) {
        const auto path = reports.await([&](const NetworkPath& p) { return pathSignature(p) == signature && p.interfaceTypes == types; });
        if (!path) {
            std::fprintf(stderr, "no report \"%s\"\n", signature.c_str());
            std::_Exit(failure);
        }
    };
    expect(20, "down", {});
    run("ip link set lo up");
    expect(21, "down", {"loopback"});
    run("ip link add tzv0 type veth peer name tzv1 && ip link set tzv1 up && ip link set tzv0 up");
    run("ip addr add 192.0.2.1/24 dev tzv0");
    expect(22, "down", {"loopback", "wiredEthernet"});
    run("ip route add default dev tzv0");
    expect(23, "up:loopback,wiredEthernet", {"loopback", "wiredEthernet"});
    run("ip route del default dev tzv0");
    expect(24, "down", {"loopback", "wiredEthernet"});
    monitor.cancel();
    std::fprintf(stderr, "followed\n");
    std::_Exit(0);
}

TEST(NetlinkPathMonitor, FollowsLinkAddressAndRouteChanges) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(followChangesInOwnNamespace(), ::testing::ExitedWithCode(0), "followed\n");
}

}  // namespace
}  // namespace tamzil::platform
