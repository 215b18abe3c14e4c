// A loopback TCP port that refuses connections for as long as the test holds it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tamzil::testing {

// Bound but never listening: a connect to it is refused, and since the socket keeps the port,
// no other test running beside this one can take it and answer in its place.
class ClosedPort {
public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("no loopback port to hold closed");
        }
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    unsigned port() const { return port_; }
    std::string text() const { return std::to_string(port_); }

private:
    int fd_;
    unsigned port_ = 0;
};

}  // namespace tamzil::testing
