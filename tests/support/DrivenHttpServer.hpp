// A loopback HTTP listener whose connections a case takes one by one and reads and writes only when it says.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

namespace tamzil::testing {

// True once the descriptor is readable, false after the cases' 30 s deadline.
inline bool readableWithinDeadline(int descriptor) {
    pollfd ready{descriptor, POLLIN, 0};
    return ::poll(&ready, 1, 30'000) == 1;
}

// One connection the case took.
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
        while (descriptor_ >= 0 && head.find("\r\n\r\n") == std::string::npos) {
            char bytes[1024];
            if (!readableWithinDeadline(descriptor_)) return {};
            const auto count = ::read(descriptor_, bytes, sizeof bytes);
            if (count <= 0) return {};
            head.append(bytes, static_cast<std::size_t>(count));
        }
        return head;
    }
    bool send(const std::string& bytes) {
        return ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // True once the other side closed the connection (whatever it still had in flight is read first).
    bool seesTheEnd() {
        for (;;) {
            char bytes[1024];
            if (!readableWithinDeadline(descriptor_)) return false;
            const auto count = ::read(descriptor_, bytes, sizeof bytes);
            if (count == 0 || (count < 0 && errno == ECONNRESET)) return true;
            if (count < 0) return false;
        }
    }

private:
    int descriptor_;
};

// The listener, on a free loopback port.
class DrivenHttpServer {
public:
    DrivenHttpServer() {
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
    ~DrivenHttpServer() { ::close(listener_); }
    DrivenHttpServer(const DrivenHttpServer&) = delete;
    DrivenHttpServer& operator=(const DrivenHttpServer&) = delete;

    const std::string& port() const { return port_; }

    // The next connection, once its request's head has come; null when none came.
    std::unique_ptr<DrivenConnection> accept() {
        if (!readableWithinDeadline(listener_)) return nullptr;
        auto connection = std::make_unique<DrivenConnection>(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection->readHead().empty()) return nullptr;
        return connection;
    }

private:
    int listener_ = -1;
    std::string port_;
};

}  // namespace tamzil::testing
