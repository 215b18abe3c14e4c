// A loopback HTTP server of one connection for the preview tests, driven step by step by the case.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace tamzil::testing {

// A loopback HTTP server of one connection that reads and writes only when the test says.
class PreviewTestDrivenServer {
public:
    PreviewTestDrivenServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the test server cannot listen");
        port_ = std::to_string(ntohs(address.sin_port));
    }
    ~PreviewTestDrivenServer() {
        if (connection_ >= 0) ::close(connection_);
        ::close(listener_);
    }
    const std::string& port() const { return port_; }

    // Takes the connection and reads its request's head.
    bool acceptRequest() {
        if (!readable(listener_)) return false;
        connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string head;
        while (connection_ >= 0 && head.find("\r\n\r\n") == std::string::npos) {
            char bytes[1024];
            if (!readable(connection_)) return false;
            const auto count = ::read(connection_, bytes, sizeof bytes);
            if (count <= 0) return false;
            head.append(bytes, static_cast<std::size_t>(count));
        }
        return connection_ >= 0;
    }
    bool send(const std::string& bytes) {
        return ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // True once the other side closed the connection (whatever it still had in flight is read first).
    bool seesTheEnd() {
        for (;;) {
            char bytes[1024];
            if (!readable(connection_)) return false;
            const auto count = ::read(connection_, bytes, sizeof bytes);
            if (count == 0 || (count < 0 && errno == ECONNRESET)) return true;
            if (count < 0) return false;
        }
    }

private:
    static bool readable(int descriptor) {
        pollfd ready{descriptor, POLLIN, 0};
        return ::poll(&ready, 1, 30'000) == 1;
    }
    int listener_ = -1;
    int connection_ = -1;
    std::string port_;
};

}  // namespace tamzil::testing
