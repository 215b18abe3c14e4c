#pragma once

#include "tests/support/TemporaryDirectory.hpp"

#include <chrono>
#include <string>
#include <sys/types.h>

namespace tamzil::testing {

// A dbus-daemon of the test's own on a socket in a temporary folder: anyone
// may own any name and send anything, file descriptors pass. It stands in for
// the system bus.
class PrivateDbusDaemon {
public:
    static constexpr std::chrono::seconds startDeadline{10};

    PrivateDbusDaemon();
    ~PrivateDbusDaemon();
    PrivateDbusDaemon(const PrivateDbusDaemon&) = delete;
    PrivateDbusDaemon& operator=(const PrivateDbusDaemon&) = delete;

    const std::string& address() const { return address_; }
    // Ends the daemon (every connection to it closes) and starts a new one at the same address.
    void restart();

private:
    void start();
    void stop();
    void writeConfiguration() const;
    std::string readAddressLine(int fd) const;

    TemporaryDirectory directory_;
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace tamzil::testing
