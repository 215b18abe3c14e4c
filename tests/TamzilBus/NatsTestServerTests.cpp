// The test nats-server itself: its token, its restart on a port it keeps, and its end with the test process.
#include "tests/support/NatsTestServer.hpp"
#include "tests/support/Eventually.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using tamzil::testing::NatsTestServer;
using namespace std::chrono_literals;

// Whether something accepts connections on the loopback port.
bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Whether another test server could claim the port now (the name of the claim is free).
bool claimable(int port) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "tamzil-test-nats-port-" + std::to_string(port);
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return bound;
}

// Connects once without reconnects; returns the status and, on success, the connection.
natsStatus connectWith(const NatsTestServer& server, const char* token, natsConnection** connection) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, server.url().c_str());
    if (token != nullptr) natsOptions_SetToken(options, token);
    natsOptions_SetAllowReconnect(options, false);
    natsOptions_SetTimeout(options, 5000);
    const natsStatus status = natsConnection_Connect(connection, options);
    natsOptions_Destroy(options);
    return status;
}

TEST(NatsTestServer, AcceptsTheTokenWithLargePayloads) {
    NatsTestServer server;
    natsConnection* connection = nullptr;
    ASSERT_EQ(connectWith(server, server.token().c_str(), &connection), NATS_OK) << server.log();
    EXPECT_GE(natsConnection_GetMaxPayload(connection), 8 * 1024 * 1024);
    natsConnection_Destroy(connection);
}

TEST(NatsTestServer, RefusesAMissingOrWrongToken) {
    NatsTestServer server;
    for (const char* token : {static_cast<const char*>(nullptr), "wrong-token"}) {
        natsConnection* connection = nullptr;
        const natsStatus status = connectWith(server, token, &connection);
        EXPECT_NE(status, NATS_OK);
        EXPECT_EQ(connection, nullptr);
        natsConnection_Destroy(connection);
    }
}

TEST(NatsTestServer, StartsAgainOnTheSamePort) {
    NatsTestServer server;
    const int port = server.port();
    // Outside the ephemeral range, no bind(0) or client source port takes it while the server is down.
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    ASSERT_TRUE(range >> low >> high);
    EXPECT_TRUE(port < low || port > high) << port;
    server.stop();
    // Down, the port stays claimed against the other test servers.
    EXPECT_FALSE(claimable(port));
    natsConnection* connection = nullptr;
    EXPECT_NE(connectWith(server, server.token().c_str(), &connection), NATS_OK);
    server.start();
    EXPECT_EQ(server.port(), port);
    ASSERT_EQ(connectWith(server, server.token().c_str(), &connection), NATS_OK) << server.log();
    natsConnection_Destroy(connection);
}

// A test process that dies, whatever way, takes its server with it. The process here is a
// death test's child, run afresh from the program, which leaves its server without stopping it.
TEST(NatsTestServerDeathTest, AServerEndsWithTheTestProcessThatStartedIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* reportVariable = "TAMZIL_TEST_ORPHAN_SERVER_REPORT";
    if (std::getenv(reportVariable) == nullptr) {
        char folder[] = "/tmp/tamzil-orphan-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        ::setenv(reportVariable, (std::string(folder) + "/server").c_str(), 1);
    }
    const std::string report = std::getenv(reportVariable);
    EXPECT_EXIT(
        {
            NatsTestServer server;
            std::ofstream(report) << server.port() << " " << server.pid() << std::endl;
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    int port = 0;
    pid_t pid = 0;
    const bool reported = static_cast<bool>(std::ifstream(report) >> port >> pid);
    ::unsetenv(reportVariable);
    std::filesystem::remove_all(std::filesystem::path(report).parent_path());
    ASSERT_TRUE(reported);
    const bool ended = tamzil::testing::eventually([port] { return !listening(port); });
    EXPECT_TRUE(ended) << "the server outlived the process that started it";
    if (!ended) ::kill(pid, SIGKILL);
}

}  // namespace
