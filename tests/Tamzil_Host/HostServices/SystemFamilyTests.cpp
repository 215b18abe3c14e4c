#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Tamzil_Host/HostServices/PublicIPCache.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tamzil;
namespace NH = host::NetworkHandlers;
namespace sys = tamzil::v1::system;
using namespace std::chrono_literals;

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// HOME and the XDG folders point into a temporary folder for each test.
class SystemFamily : public ::testing::Test {
protected:
    SystemFamily() {
        savedHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
        NH::configure({[] { return std::string("test-host"); }, &info, "/usr/bin/lsof", 10s, home.path() / "power"});
    }
    ~SystemFamily() override {
        ::setenv("HOME", savedHome_.c_str(), 1);
        NH::configure({});
    }

    tamzil::testing::TemporaryDirectory home;
    host::ApplicationInfo info{{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "77"}}};
    tamzil::testing::IoThread io;

private:
    std::string savedHome_;
};

TEST_F(SystemFamily, PingEchoesAndStampsTheTime) {
    const auto nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    sys::PingRequest request;
    const auto before = nowMs();
    const auto reply = NH::ping(request);
    const auto after = nowMs();
    EXPECT_EQ(reply.sent_at_ms(), 0);
    EXPECT_EQ(reply.nonce(), "");
    // Stamped during the call, however long it took.
    EXPECT_GE(reply.recv_at_ms(), before);
    EXPECT_LE(reply.recv_at_ms(), after);
}

TEST_F(SystemFamily, ListeningPortOutput) {
    const auto ports = NH::parseListeningPorts("p812\ncnode\nn*:3000\nn[::1]:3000\np90\ncruby\nn127.0.0.1:4000\nn*:*\nnnocolon\npabc\ncx\nn*:5000\n");
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].pid(), 812);
    EXPECT_EQ(ports[0].port(), 3000);
    EXPECT_EQ(ports[0].command(), "node");
    EXPECT_EQ(ports[1].pid(), 90);
    EXPECT_EQ(ports[1].port(), 4000);
    EXPECT_EQ(ports[1].command(), "ruby");
    EXPECT_EQ(ports[2].pid(), 0);
    EXPECT_EQ(ports[2].command(), "x");
    const auto cwds = NH::parseWorkingDirectories("p12\nfcwd\nn/srv/app\nn/other\npx\nn/ignored\n");
    EXPECT_EQ(cwds, (std::map<std::int32_t, std::string>{{12, "/srv/app"}}));
}

TEST_F(SystemFamily, NamesThatAreNotUtf8ReachThePhoneWithReplacementCharacters) {
    const std::string replacement = "\xEF\xBF\xBD";
    auto ports = NH::parseListeningPorts("p7\ncsrv\xff\xC3(\nn*:8080\n");
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].command(), "srv" + replacement + replacement + "(");
    const auto cwds = NH::parseWorkingDirectories("p7\nn/srv/\xE2\x82x\n");
    EXPECT_EQ(cwds.at(7), "/srv/" + replacement + "x");
    ports[0].set_cwd(cwds.at(7));
    sys::ListPortsResponse reply;
    *reply.add_ports() = ports[0];
    EXPECT_EQ(proto::decode<sys::ListPortsResponse>(reply.SerializeAsString()).ports(0).command(), ports[0].command());
}

// A child process listening on one loopback port over IPv4 and IPv6. Both families are bound
// before the test lists, so no other process can listen on that port meanwhile: a port whose
// IPv6 side someone holds is given back and another taken. (Without IPv6 there is no such side.)
pid_t listenOnBothFamilies(int& port) {
    for (int attempt = 0;; ++attempt) {
        const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (v4 < 0 || ::bind(v4, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(v4, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no IPv4 loopback port");
        port = ntohs(address.sin_port);
        const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int failure = v6 < 0 ? errno : 0;
        if (v6 >= 0) {
            int only = 1;
            ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
            sockaddr_in6 address6{};
            address6.sin6_family = AF_INET6;
            address6.sin6_addr = in6addr_loopback;
            address6.sin6_port = htons(static_cast<std::uint16_t>(port));
            if (::bind(v6, reinterpret_cast<sockaddr*>(&address6), sizeof(address6)) != 0) failure = errno;
        }
        const bool bound = failure == 0;
        if (failure == EADDRINUSE && attempt < 100) {
            ::close(v6);
            ::close(v4);
            continue;
        }
        if (!bound && failure != EADDRNOTAVAIL && failure != EAFNOSUPPORT)
            throw std::runtime_error(std::string("no IPv6 loopback port: ") + std::strerror(failure));
        if (::listen(v4, 4) != 0 || (bound && ::listen(v6, 4) != 0)) throw std::runtime_error("cannot listen");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        ::close(v4);
        if (v6 >= 0) ::close(v6);
        return pid;
    }
}

TEST_F(SystemFamily, ListPortsFindsARealListenerOnceAndKillPortEndsIt) {
    if (!std::filesystem::exists("/usr/bin/lsof")) GTEST_SKIP() << "lsof is not installed";
    writeFile(home.path() / ".portless" / "routes.json", "");
    int port = 0;
    const pid_t child = listenOnBothFamilies(port);
    writeFile(home.path() / ".portless" / "routes.json", R"([{"hostname":"app.localhost","port":)" + std::to_string(port) + "}]");

    const auto ports = io.run(NH::listListeningPorts());
    std::vector<sys::ListeningPort> mine;
    for (const auto& entry : ports)
        if (entry.port() == port) mine.push_back(entry);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].pid(), child);
    EXPECT_EQ(mine[0].cwd(), std::filesystem::current_path().string());
    EXPECT_EQ(mine[0].portless(), "app.localhost");

    sys::KillPortRequest request;
    request.set_port(port);
    const auto killed = io.run(NH::killPort(request));
    EXPECT_EQ(std::vector<int>(killed.killed_pids().begin(), killed.killed_pids().end()), std::vector<int>{child});
    EXPECT_FALSE(killed.command().empty());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    const auto nobody = io.run(NH::killPort(request));
    EXPECT_EQ(nobody.killed_pids_size(), 0);
    EXPECT_EQ(nobody.command(), "");
    request.set_port(-1);
    EXPECT_EQ(io.run(NH::killPort(request)).ByteSizeLong(), 0u);
}

std::atomic<int> terminationsReceived{0};

TEST_F(SystemFamily, KillPortSparesTheHostsOwnListener) {
    if (!std::filesystem::exists("/usr/bin/lsof")) GTEST_SKIP() << "lsof is not installed";
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor listener(context, {boost::asio::ip::address_v4::loopback(), 0});
    // Were the host signalled, this test would end: count the signal instead.
    struct sigaction counting {};
    struct sigaction previous {};
    counting.sa_handler = [](int) { ++terminationsReceived; };
    ::sigaction(SIGTERM, &counting, &previous);
    sys::KillPortRequest request;
    request.set_port(listener.local_endpoint().port());
    const auto reply = io.run(NH::killPort(request));
    ::sigaction(SIGTERM, &previous, nullptr);
    EXPECT_EQ(reply.killed_pids_size(), 0);
    EXPECT_EQ(terminationsReceived.load(), 0);
}

TEST_F(SystemFamily, StatusWithGivenAndMissingPaths) {
    const auto data = home.path() / "Data";
    std::filesystem::create_directories(data);
    const auto given = NH::status("  " + data.string() + "\t");
    ASSERT_TRUE(given.has_storage());
    EXPECT_EQ(given.storage().path(), data.string());
    EXPECT_GT(given.storage().total_bytes(), 0u);
    EXPECT_EQ(given.storage().used_bytes() + given.storage().free_bytes(), given.storage().total_bytes());
    EXPECT_FALSE(given.has_battery());  // no power-supply folder at all

    for (const std::string path : {"/no/such/path", ""}) {
        const auto fallback = NH::status(path);
        ASSERT_TRUE(fallback.has_storage());
        EXPECT_EQ(fallback.storage().path(), home.path().string());
    }
}

TEST_F(SystemFamily, BatteryFigures) {
    std::filesystem::create_directories(home.path() / "power");
    auto none = NH::readBattery();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->is_present());
    EXPECT_EQ(none->level_percent(), 0);
    EXPECT_EQ(none->power_source(), "ac");

    const std::vector<std::tuple<std::string, std::string, std::string, int, std::string>> cases = {
        {"4999", "10000", "Discharging", 50, "battery"},
        {"105", "100", "Charging", 105, "battery"},
    };
    for (const auto& [now, full, state, level, source] : cases) {
        writeFile(home.path() / "power" / "BAT0" / "type", "Battery\n");
        writeFile(home.path() / "power" / "BAT0" / "charge_now", now);
        writeFile(home.path() / "power" / "BAT0" / "charge_full", full);
        writeFile(home.path() / "power" / "BAT0" / "status", state);
        const auto battery = NH::readBattery();
        ASSERT_TRUE(battery);
        EXPECT_TRUE(battery->is_present());
        EXPECT_EQ(battery->level_percent(), level);
        EXPECT_EQ(battery->is_charging(), state == "Charging");
        EXPECT_EQ(battery->power_source(), source);
    }
}

TEST_F(SystemFamily, PortlessRoutesAndOrigins) {
    const auto folder = home.path() / ".portless";
    EXPECT_TRUE(NH::loadPortlessRoutes().empty());
    EXPECT_EQ(NH::portlessOrigins("app.test"), std::make_pair(std::string("https://app.test"), std::string("wss://app.test")));
    writeFile(folder / "routes.json", R"([{"hostname":"a.test","port":3000},{"hostname":"b.test","port":0},
        {"hostname":"c.test","port":-1},{"hostname":"d.test","port":"4000"},{"hostname":"","port":5000},{"port":6000},
        {"hostname":"e.test","port":3000,"extra":true},{"hostname":"Dev.Example","port":7000}])");
    EXPECT_EQ(NH::loadPortlessRoutes(), (std::map<std::int32_t, std::string>{{3000, "e.test"}, {7000, "Dev.Example"}}));
    EXPECT_TRUE(NH::isLocalDevHost("App.LOCALHOST"));
    EXPECT_FALSE(NH::isLocalDevHost("localhost"));
    EXPECT_TRUE(NH::isLocalDevHost("dev.example"));
    writeFile(folder / "routes.json", R"([1, {"hostname":"a.test","port":3000}])");
    EXPECT_TRUE(NH::loadPortlessRoutes().empty());

    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> origins = {
        {"0", "80", "http://app.localhost", "ws://app.localhost"},
        {"1", "1355", "https://app.localhost:1355", "wss://app.localhost:1355"},
        {"", "443", "https://app.localhost", "wss://app.localhost"},
    };
    for (const auto& [tls, port, http, ws] : origins) {
        std::filesystem::remove(folder / "proxy.tls");
        if (!tls.empty()) writeFile(folder / "proxy.tls", " " + tls + "\n");
        writeFile(folder / "proxy.port", port + "\n");
        EXPECT_EQ(NH::portlessOrigins("app.localhost"), std::make_pair(http, ws));
    }
}

TEST_F(SystemFamily, PublicAddressIsCachedAndOnlyTakenFromSuccess) {
    tamzil::testing::LocalHttpsServer server;
    server.answer("/", {200, " 198.51.100.4\n"});
    auto now = std::chrono::system_clock::now();
    host::PublicIPCache cache(io.executor(), server.url("/"), {server.certificate()}, [&] { return now; });
    EXPECT_EQ(io.run(cache.address()), "198.51.100.4");
    now += 299s;
    EXPECT_EQ(io.run(cache.address()), "198.51.100.4");
    EXPECT_EQ(server.requests("/"), 1);
    now += 2s;
    server.answer("/", {503, "Service Unavailable"});
    EXPECT_EQ(io.run(cache.address()), "");  // an error page is no address
    EXPECT_EQ(server.requests("/"), 2);

    now += 301s;
    server.answer("/", {200, "", true});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(io.run(cache.address()), "");
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    server.answer("/", {200, "203.0.113.9"});
    EXPECT_EQ(io.run(cache.address()), "");  // the failure is reused for 300 seconds
    EXPECT_EQ(server.requests("/"), 3);
}

TEST_F(SystemFamily, InfoAndTheMethodTable) {
    tamzil::testing::LocalHttpsServer server;
    server.answer("/", {200, "192.0.2.1"});
    host::PublicIPCache cache(io.executor(), server.url("/"), {server.certificate()});
    const auto& table = NH::methodTable(cache, [](std::string method, std::string, bus::BusRequestContext, std::string)
                                                   -> boost::asio::awaitable<std::string> { co_return "stats:" + method; });
    EXPECT_EQ(table.size(), 7u);

    const auto reply = io.run(table.at("info")("", {}, "user-1"));
    EXPECT_TRUE(reply.headers.empty());
    sys::InfoResponse answer;
    ASSERT_TRUE(answer.ParseFromString(reply.payload));
    EXPECT_EQ(answer.name(), "test-host");
    EXPECT_EQ(answer.hostname(), "test-host");
    EXPECT_EQ(answer.version(), "2.1");
    EXPECT_EQ(answer.build(), "77");
    EXPECT_EQ(answer.client_type(), "host");
    EXPECT_EQ(answer.public_ip(), "192.0.2.1");
    ASSERT_EQ(answer.local_ips_size(), answer.interfaces_size());
    for (int i = 0; i < answer.interfaces_size(); ++i) EXPECT_EQ(answer.local_ips(i), answer.interfaces(i).ipv4());
    if (answer.interfaces_size() == 0) {
        EXPECT_EQ(answer.lan_ip(), "");
    }

    EXPECT_EQ(io.run(table.at("stats_unsubscribe")("x", {}, "u")).payload, "stats:stats_unsubscribe");
    EXPECT_ANY_THROW(io.run(table.at("ping")("\xff\xff", {}, "u")));
}

}  // namespace
