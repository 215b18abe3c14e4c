// The loopback fetch's one time-out over a whole call: every redirect hop and the last body.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Terminals/LoopbackFetch.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamzil::host {
namespace {

bool readable(int descriptor) {
    pollfd ready{descriptor, POLLIN, 0};
    return ::poll(&ready, 1, 30'000) == 1;
}

// One connection the test took, read and written only when the test says.
class DrivenConnection {
public:
    explicit DrivenConnection(int descriptor) : descriptor_(descriptor) {}
    ~DrivenConnection() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    DrivenConnection(const DrivenConnection&) = delete;
    DrivenConnection& operator=(const DrivenConnection&) = delete;

    // The request's head, or "" when none came.
    std::string readHead() {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char bytes[1024];
            if (!readable(descriptor_)) return {};
            const auto count = ::read(descriptor_, bytes, sizeof bytes);
            if (count <= 0) return {};
            head.append(bytes, static_cast<std::size_t>(count));
        }
        return head;
    }
    bool send(const std::string& bytes) {
        return ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // True once the other side closed the connection.
    bool seesTheEnd() {
        for (;;) {
            char bytes[1024];
            if (!readable(descriptor_)) return false;
            const auto count = ::read(descriptor_, bytes, sizeof bytes);
            if (count == 0 || (count < 0 && errno == ECONNRESET)) return true;
            if (count < 0) return false;
        }
    }

private:
    int descriptor_;
};

// A loopback listener whose connections the test takes one by one, in order.
class DrivenServer {
public:
    DrivenServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the test server cannot listen");
        port = std::to_string(ntohs(address.sin_port));
    }
    ~DrivenServer() { ::close(listener_); }

    // The next connection, once its request's head has come; null when none came.
    std::unique_ptr<DrivenConnection> accept() {
        if (!readable(listener_)) return nullptr;
        auto connection = std::make_unique<DrivenConnection>(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection->readHead().empty()) return nullptr;
        return connection;
    }

    std::string port;

private:
    int listener_ = -1;
};

std::size_t waitsOfTheLimit(const platform::TimerClock::Hold& clock) {
    const auto waits = clock.waits();
    return static_cast<std::size_t>(std::count_if(waits.begin(), waits.end(), [](const auto& wait) {
        return wait.name == LoopbackFetch::waitName;
    }));
}

// Three redirects answered, then a body that trickles: the one limit set as the call began ends
// it, with the time-out's text, and the last connection is closed.
TEST(LoopbackFetchTimeOut, RedirectsAndATricklingBodyShareOneLimit) {
    platform::TimerClock::Hold clock;
    tamzil::testing::IoThread io;
    DrivenServer server;
    const auto url = LoopbackUrl::parse("http://127.0.0.1:" + server.port + "/0");
    ASSERT_TRUE(url);
    auto answered = boost::asio::co_spawn(io.executor(), LoopbackFetch::fetch(*url, "GET", {}), boost::asio::use_future);
    ASSERT_TRUE(clock.awaitWaits(LoopbackFetch::waitName, 1));

    std::vector<std::unique_ptr<DrivenConnection>> hops;
    for (int hop = 1; hop <= 3; ++hop) {
        hops.push_back(server.accept());
        ASSERT_TRUE(hops.back());
        ASSERT_TRUE(hops.back()->send("HTTP/1.1 302 Found\r\nLocation: /" + std::to_string(hop) +
                                      "\r\nContent-Length: 0\r\n\r\n"));
    }
    auto last = server.accept();
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst"));
    for (int byte = 0; byte < 3; ++byte) ASSERT_TRUE(last->send("b"));
    EXPECT_NE(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The hops set no limits of their own.
    EXPECT_EQ(waitsOfTheLimit(clock), 1u);

    ASSERT_TRUE(clock.awaitAndExpire(LoopbackFetch::waitName, 1));
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    try {
        answered.get();
        ADD_FAILURE() << "answered past its limit";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "timed out");
    }
    EXPECT_TRUE(last->seesTheEnd());
}

}  // namespace
}  // namespace tamzil::host
