// The system family: ping, listening ports and kill_port over real sockets and children, status, battery, portless, info.
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/HostServices/PublicIPCache.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/ChosenPid.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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
        NH::configure({.hostName = [] { return std::string("test-host"); }, .info = &info, .powerSupplies = home.path() / "power"});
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

// The ports among a listing that are the given one.
std::vector<sys::ListeningPort> portsOn(const std::vector<sys::ListeningPort>& ports, int port) {
    std::vector<sys::ListeningPort> found;
    for (const auto& entry : ports)
        if (entry.port() == port) found.push_back(entry);
    return found;
}

// The test program's name as the kernel keeps it: at most 15 bytes.
std::string ownCommand() { return std::string(program_invocation_short_name).substr(0, 15); }

// An IPv6-only listener on the loopback address; an error when the machine has no IPv6 there
// or the port is taken.
boost::system::error_code listenOverIpv6(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
    boost::system::error_code error;
    if (acceptor.open(boost::asio::ip::tcp::v6(), error)) return error;
    if (acceptor.set_option(boost::asio::ip::v6_only(true), error)) return error;
    if (acceptor.bind({boost::asio::ip::address_v6::loopback(), port}, error)) return error;
    acceptor.listen(4, error);
    return error;
}

bool noIpv6(const boost::system::error_code& error) {
    return error == boost::asio::error::address_family_not_supported || error.value() == EADDRNOTAVAIL;
}

// A python3 child listening on a loopback port, in the working folder given and holding the
// files given open, until it is signalled or its input ends (with the test). It prints its
// port once it listens.
class ListeningChild {
public:
    static constexpr const char* program = "/usr/bin/python3";
    static bool available() { return ::access(program, X_OK) == 0; }

    explicit ListeningChild(const std::filesystem::path& cwd, const std::vector<std::string>& held = {}) {
        const char* script =
            "import socket, sys\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
            "s.bind(('127.0.0.1', 0))\n"
            "s.listen(4)\n"
            "held = [open(name, 'rb') for name in sys.argv[1:]]\n"
            "print(s.getsockname()[1], flush=True)\n"
            "sys.stdin.buffer.read()\n";
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<std::string> words{program, "-c", script};
        words.insert(words.end(), held.begin(), held.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const int failure = ::posix_spawn(&pid_, program, &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
        if (failure != 0) throw std::runtime_error("python3 did not start");
        port_ = readPort();
    }
    ~ListeningChild() {
        ::close(input_);
        ::close(output_);
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    ListeningChild(const ListeningChild&) = delete;
    ListeningChild& operator=(const ListeningChild&) = delete;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // Its wait status once it has ended.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

private:
    int readPort() {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (text.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error("the child did not say its port");
            char chunk[64];
            const ssize_t size = ::read(output_, chunk, sizeof(chunk));
            if (size <= 0) throw std::runtime_error("the child ended before it listened");
            text.append(chunk, static_cast<std::size_t>(size));
        }
        return std::stoi(text);
    }

    pid_t pid_ = -1;
    int port_ = 0;
    int input_ = -1;
    int output_ = -1;
    bool reaped_ = false;
};

// A table line of the kernel's for a listener on the IPv4 loopback address.
std::string listeningLine(int port, int inode) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "   0: 0100007F:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 %d 1 "
                  "0000000000000000 100 0 0 10 0\n",
                  port, inode);
    return text;
}

// A /proc tree of one process (7 unless named), listening on 8080 through socket 77.
void writeProcTree(const std::filesystem::path& root, const std::string& command, const std::string& cwd,
                   const std::string& pid = "7") {
    writeFile(root / "net" / "tcp", "  sl  local_address rem_address   st\n" + listeningLine(8080, 77));
    writeFile(root / pid / "comm", command + "\n");
    std::filesystem::create_directories(root / pid / "fd");
    std::filesystem::create_symlink("socket:[77]", root / pid / "fd" / "3");
    std::filesystem::create_symlink(cwd, root / pid / "cwd");
}

TEST_F(SystemFamily, ListPortsNamesTheTestsOwnListenerWithItsPidCommandFolderAndRoute) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor listener(context, {boost::asio::ip::address_v4::loopback(), 0});
    const int port = listener.local_endpoint().port();
    // A second descriptor of the same socket is no second entry.
    const int again = ::dup(listener.native_handle());
    writeFile(home.path() / ".portless" / "routes.json", R"([{"hostname":"app.localhost","port":)" + std::to_string(port) + "}]");

    const auto mine = portsOn(io.run(NH::listListeningPorts()), port);
    ::close(again);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].pid(), ::getpid());
    EXPECT_EQ(mine[0].command(), ownCommand());
    EXPECT_EQ(mine[0].cwd(), std::filesystem::current_path().string());
    EXPECT_EQ(mine[0].portless(), "app.localhost");
}

TEST_F(SystemFamily, ListPortsReadsIpv6ListenersAndGivesAPortOverBothFamiliesOnce) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor alone(context);
    if (const auto error = listenOverIpv6(alone, 0); error) {
        if (noIpv6(error)) GTEST_SKIP() << "no IPv6 loopback here";
        FAIL() << error.message();
    }
    // A port free over both families: one whose IPv6 side someone holds is given back.
    std::optional<boost::asio::ip::tcp::acceptor> v4;
    boost::asio::ip::tcp::acceptor both(context);
    for (int attempt = 0; attempt < 100 && !both.is_open(); ++attempt) {
        v4.emplace(context, boost::asio::ip::tcp::endpoint{boost::asio::ip::address_v4::loopback(), 0});
        if (listenOverIpv6(both, v4->local_endpoint().port())) both.close();
    }
    ASSERT_TRUE(both.is_open());

    const auto ports = io.run(NH::listListeningPorts());
    const auto ipv6 = portsOn(ports, alone.local_endpoint().port());
    ASSERT_EQ(ipv6.size(), 1u);
    EXPECT_EQ(ipv6[0].pid(), ::getpid());
    const auto shared = portsOn(ports, v4->local_endpoint().port());
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].pid(), ::getpid());
}

TEST_F(SystemFamily, KillPortEndsTheChildThatHoldsThePortAndNamesIt) {
    if (!ListeningChild::available()) GTEST_SKIP() << "python3 is not installed";
    const auto folder = home.path() / "served";
    std::filesystem::create_directories(folder);
    ListeningChild child(folder);

    const auto listed = portsOn(io.run(NH::listListeningPorts()), child.port());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].pid(), child.pid());
    EXPECT_EQ(listed[0].command(), "python3");
    EXPECT_EQ(listed[0].cwd(), std::filesystem::canonical(folder).string());

    sys::KillPortRequest request;
    request.set_port(child.port());
    const auto killed = io.run(NH::killPort(request));
    EXPECT_EQ(std::vector<int>(killed.killed_pids().begin(), killed.killed_pids().end()), std::vector<int>{child.pid()});
    EXPECT_EQ(killed.command(), "python3");
    const int status = child.reap();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    const auto nobody = io.run(NH::killPort(request));
    EXPECT_EQ(nobody.killed_pids_size(), 0);
    EXPECT_EQ(nobody.command(), "");
    request.set_port(-1);
    EXPECT_EQ(io.run(NH::killPort(request)).ByteSizeLong(), 0u);
}

TEST_F(SystemFamily, ListPortsReadsTheConfiguredProcTreeAndRepliesInUtf8) {
    const std::string replacement = "\xEF\xBF\xBD";
    writeProcTree(home.path() / "proc", "srv\xff\xC3(", "/srv/\xE2\x82x");
    writeFile(home.path() / ".portless" / "routes.json", R"([{"hostname":"srv.localhost","port":8080}])");
    NH::configure({.hostName = {}, .info = &info, .procRoot = home.path() / "proc"});
    tamzil::testing::LocalHttpsServer server;
    host::PublicIPCache cache(io.executor(), server.url("/"), {server.certificate()});
    const auto table = NH::methodTable(cache, {});

    const auto reply = proto::decode<sys::ListPortsResponse>(io.run(table.at("list_ports")("", {}, "user-1")).payload);
    ASSERT_EQ(reply.ports_size(), 1);
    EXPECT_EQ(reply.ports(0).pid(), 7);
    EXPECT_EQ(reply.ports(0).port(), 8080);
    EXPECT_EQ(reply.ports(0).command(), "srv" + replacement + replacement + "(");
    EXPECT_EQ(reply.ports(0).cwd(), "/srv/" + replacement + "x");
    EXPECT_EQ(reply.ports(0).portless(), "srv.localhost");
}

TEST_F(SystemFamily, AProcReadThatHangsIsAnsweredUnavailableAtTheReadLimit) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    writeProcTree(disk.backing(), "srv", "/srv");
    NH::configure({.hostName = {}, .info = &info, .procRoot = disk.root(), .portsReadLimit = 10s});
    platform::TimerClock::Hold clock;
    disk.hang("read", "/net/tcp");

    auto answer = boost::asio::co_spawn(io.context(), NH::listListeningPorts(), boost::asio::use_future);
    ASSERT_TRUE(disk.waitUntilBlocked(1));
    ASSERT_TRUE(clock.awaitWaits(host::DiskWorkRunner::boundWaitName, 1));
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    clock.advance(10s);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    try {
        answer.get();
        ADD_FAILURE() << "a read that never ended was answered with ports";
    } catch (const bus::BusError& error) {
        EXPECT_EQ(error, bus::BusError::application(host::DiskWorkRunner::unansweredText(disk.root().string(), 10s),
                                                    bus::BusErrorCode::unavailable));
    }
    disk.release();
}

// Lets a mount's hung operations go, then waits for the thread that was held by one.
struct HungLook {
    tamzil::testing::FuseMirror& disk;
    std::thread thread;
    ~HungLook() {
        disk.release();
        if (thread.joinable()) thread.join();
    }
};

TEST_F(SystemFamily, ListPortsIsAnsweredWhileAListenerHoldsAFileOnAMountThatDoesNotAnswer) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    if (!ListeningChild::available()) GTEST_SKIP() << "python3 is not installed";
    tamzil::testing::FuseMirror disk;
    writeFile(disk.backing() / "held.txt", "held\n");
    const std::string root = std::filesystem::canonical(disk.root()).string();
    const std::string held = root + "/held.txt";
    // Working in the mount and holding a file of it, as a dev server on a network share does.
    ListeningChild child(root, {held});
    disk.hang("*", "/");
    // A look at that file (what a tool that stats every open file does) now waits in the kernel.
    HungLook look{disk, std::thread([held] {
                      struct stat info {};
                      ::stat(held.c_str(), &info);
                  })};
    ASSERT_TRUE(disk.waitUntilBlocked(1));
    // The read's limit does not pass meanwhile: only the read itself can end the call.
    platform::TimerClock::Hold clock;
    tamzil::testing::LocalHttpsServer server;
    host::PublicIPCache cache(io.executor(), server.url("/"), {server.certificate()});
    const auto table = NH::methodTable(cache, {});

    const auto reply = proto::decode<sys::ListPortsResponse>(io.run(table.at("list_ports")("", {}, "user-1")).payload);
    const auto ports = portsOn({reply.ports().begin(), reply.ports().end()}, child.port());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].pid(), child.pid());
    EXPECT_EQ(ports[0].command(), "python3");
    EXPECT_EQ(ports[0].cwd(), root);
    EXPECT_EQ(disk.blocked(), 1);
}

std::atomic<int> terminationsReceived{0};

TEST_F(SystemFamily, KillPortSparesTheHostsOwnListener) {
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

// Writes the machine-wide next pid: its CTest group runs with no other beside it (RUN_SERIAL).
class SystemFamilyMachineWidePidTest : public SystemFamily {};

// The listing names a listener, then the listener ends and another process takes its pid before
// the signal goes: the signal, sent through the pidfd the listing took, reaches no one.
TEST_F(SystemFamilyMachineWidePidTest, KillPortSignalsNoProcessThatTookAListedListenersPid) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    pid_t listener = -1;
    char program[] = "/usr/bin/tail";
    char follow[] = "-f";
    char nothing[] = "/dev/null";
    char* arguments[] = {program, follow, nothing, nullptr};
    ASSERT_EQ(::posix_spawn(&listener, program, nullptr, nullptr, arguments, environ), 0);
    // A /proc tree that says the listener holds port 8080; its command is read after the listing
    // named it, and hangs there until the pid has passed to another process.
    tamzil::testing::FuseMirror proc;
    writeProcTree(proc.backing(), "tail", "/srv", std::to_string(listener));
    NH::configure({.hostName = {}, .info = &info, .procRoot = proc.root()});
    platform::TimerClock::Hold clock;
    proc.hang("open", "/" + std::to_string(listener) + "/comm");
    sys::KillPortRequest request;
    request.set_port(8080);
    auto answer = boost::asio::co_spawn(io.context(), NH::killPort(request), boost::asio::use_future);
    ASSERT_TRUE(proc.waitUntilBlocked(1));

    ::kill(listener, SIGKILL);
    ASSERT_EQ(::waitpid(listener, nullptr, 0), listener);
    const pid_t successor = tamzil::testing::untilKilledWithPid(listener);
    if (successor < 0) {
        proc.release();
        answer.wait();
        GTEST_SKIP() << "the next pid cannot be chosen here";
    }
    proc.release();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const auto reply = answer.get();
    EXPECT_EQ(reply.killed_pids_size(), 0);
    EXPECT_EQ(reply.command(), "tail");
    // The successor keeps SIGTERM blocked: a SIGTERM sent to it would show as pending.
    EXPECT_EQ(tamzil::testing::pendingSignals(successor) & (1ULL << (SIGTERM - 1)), 0u)
        << "the process that took the listener's pid was signalled";
    ::kill(successor, SIGKILL);
    ::waitpid(successor, nullptr, 0);
}

// Two status calls whose storage path is on a mount that does not answer: the loop answers a
// ping meanwhile, and each status comes at its bound with the home's figures in place of the path's.
TEST_F(SystemFamily, AStatusWhosePathHangsHoldsUpNoOtherCallAndIsAnsweredAtItsBound) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "Data");
    NH::configure({.hostName = {}, .info = &info, .powerSupplies = home.path() / "power", .statusReadLimit = 5s});
    platform::TimerClock::Hold clock;
    disk.hang("*", "/Data");
    tamzil::testing::LocalHttpsServer server;
    host::PublicIPCache cache(io.executor(), server.url("/"), {server.certificate()});
    const auto table = NH::methodTable(cache, {});
    sys::StatusRequest request;
    request.set_storage_path((disk.root() / "Data").string());
    std::vector<std::future<bus::BusRpcReply>> answers;
    for (int call = 0; call < 2; ++call)
        answers.push_back(boost::asio::co_spawn(io.context(), table.at("status")(request.SerializeAsString(), {}, "u"),
                                                boost::asio::use_future));
    // Each call's battery and storage steps have begun, and the first storage look waits in the kernel.
    ASSERT_TRUE(clock.awaitWaits(host::DiskWorkRunner::boundWaitName, 4));
    ASSERT_TRUE(disk.waitUntilBlocked(1));

    sys::PingRequest ping;
    ping.set_nonce("meanwhile");
    const auto pong = proto::decode<sys::PingResponse>(io.run(table.at("ping")(ping.SerializeAsString(), {}, "u")).payload);
    EXPECT_EQ(pong.nonce(), "meanwhile");
    for (auto& answer : answers) EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

    clock.advance(5s);
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        const auto reply = proto::decode<sys::StatusResponse>(answer.get().payload);
        ASSERT_TRUE(reply.has_storage());
        EXPECT_EQ(reply.storage().path(), home.path().string());
        EXPECT_GT(reply.storage().total_bytes(), 0u);
        EXPECT_FALSE(reply.has_battery());
    }
    disk.release();
}

TEST_F(SystemFamily, StatusWithGivenAndMissingPaths) {
    const auto data = home.path() / "Data";
    std::filesystem::create_directories(data);
    const auto given = io.run(NH::status("  " + data.string() + "\t"));
    ASSERT_TRUE(given.has_storage());
    EXPECT_EQ(given.storage().path(), data.string());
    EXPECT_GT(given.storage().total_bytes(), 0u);
    EXPECT_EQ(given.storage().used_bytes() + given.storage().free_bytes(), given.storage().total_bytes());
    EXPECT_FALSE(given.has_battery());  // no power-supply folder at all

    // Missing, empty, relative or holding a NUL: the home is measured.
    for (const std::string& path : {std::string("/no/such/path"), std::string(), std::string("Data"),
                                   std::string(data.string() + '\0' + "x")}) {
        const auto fallback = io.run(NH::status(path));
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
