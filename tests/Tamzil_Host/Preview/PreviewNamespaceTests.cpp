// The address rule end to end, in a network namespace that has only its loopback interface.
#include "Tamzil_Host/Preview/PreviewLocalProxy.hpp"
#include "tests/support/IoThread.hpp"
#include "PreviewAnswer.hpp"
#include "PreviewTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tamzil::host {
namespace {

namespace asio = boost::asio;
namespace preview = tamzil::v1::preview;

// Answers every connection with a short 200 and counts them, until the process ends.
class PreviewNamespaceServer {
public:
    explicit PreviewNamespaceServer(const std::string& address) : acceptor_(io_, {asio::ip::make_address(address), 0}) {
        std::thread([this] { serve(); }).detach();
    }
    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
    int accepted() const { return accepted_; }

private:
    void serve() {
        for (;;) {
            auto socket = acceptor_.accept();
            ++accepted_;
            boost::system::error_code ignored;
            asio::streambuf request;
            asio::read_until(socket, request, "\r\n\r\n", ignored);
            asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ignored);
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<int> accepted_{0};
};

bool previewWrite(const char* path, const std::string& text) {
    FILE* file = std::fopen(path, "w");
    if (!file) return false;
    const bool written = std::fputs(text.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written;
}

// Root needs only a network namespace; anyone else makes a user namespace too, as its root.
bool previewEnterOwnNetwork() {
    if (::geteuid() == 0) return ::unshare(CLONE_NEWNET) == 0;
    const auto uid = std::to_string(::geteuid());
    const auto gid = std::to_string(::getegid());
    return ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 && previewWrite("/proc/self/setgroups", "deny") &&
           previewWrite("/proc/self/uid_map", "0 " + uid + " 1") && previewWrite("/proc/self/gid_map", "0 " + gid + " 1");
}

void previewRequire(bool holds, int code, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "%s\n", what.c_str());
    std::_Exit(code);
}

// A public address served on this namespace's loopback is refused before any connection;
// a private one on the same interface is reached.
[[noreturn]] void previewRefuseInOwnNamespace() {
    previewRequire(previewEnterOwnNetwork(), 10, "no network namespace");
    previewRequire(std::system("ip link set lo up && ip addr add 203.0.113.7/32 dev lo && "
                               "ip addr add 10.0.0.7/32 dev lo") == 0,
                   11, "cannot set up the addresses");
    PreviewNamespaceServer publicServer("203.0.113.7");
    PreviewNamespaceServer privateServer("10.0.0.7");
    tamzil::testing::IoThread io;
    PreviewSessionCache cache(std::make_shared<PreviewLocalTrust>("/nonexistent"));
    PreviewLocalProxy proxy(cache, nullptr);
    const auto ask = [&](const std::string& target) {
        tamzil::testing::PreviewRecordedStream stream(io);
        preview::PreviewRequest request;
        request.set_session_id("sid");
        request.set_method("GET");
        request.set_path("/");
        request.set_target(target);
        io.run(proxy.handleHttpRequest(request, stream.writer));
        return tamzil::testing::PreviewAnswer::gather(stream.sink->messages());
    };
    const auto refused = ask("203.0.113.7:" + publicServer.port());
    previewRequire(refused.status == 502, 20, "public address answered " + std::to_string(refused.status));
    previewRequire(refused.body.find("not on this computer or its private network") != std::string::npos, 21,
                   "not refused by the address rule: " + refused.body);
    const auto reached = ask("10.0.0.7:" + privateServer.port());
    previewRequire(reached.status == 200 && reached.body == "ok", 22, "private address answered " + reached.body);
    previewRequire(publicServer.accepted() == 0, 23, "the public address was connected to");
    std::fprintf(stderr, "refused\n");
    std::_Exit(0);
}

TEST(PreviewLocalNetwork, RefusesAPublicAddressBeforeConnecting) {
    if (std::system(::geteuid() == 0 ? "unshare --net true 2>/dev/null" : "unshare --user --map-root-user --net true 2>/dev/null") != 0)
        GTEST_SKIP() << "this machine does not allow a network namespace of our own (root or user namespaces needed)";
    // A fresh process, not a fork: the proxy's steps run on the blocking pool, whose threads a fork leaves behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(previewRefuseInOwnNamespace(), ::testing::ExitedWithCode(0), "refused\n");
}

}  // namespace
}  // namespace tamzil::host
