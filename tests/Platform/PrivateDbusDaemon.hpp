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
    // The two halves of restart, for a test that calls while the bus is gone.
    void stop();
    void start();
    // Stops and continues the daemon (SIGSTOP, SIGCONT): meanwhile a client's connect waits in
    // its socket's backlog, unanswered, as with a session bus that hangs.
    void pause();
    void resume();
    // The address without the daemon's guid, which a daemon started again at it does not share.
    std::string addressWithoutGuid() const { return address_.substr(0, address_.find(",guid=")); }

private:
    void writeConfiguration() const;
    std::string readAddressLine(int fd) const;

    TemporaryDirectory directory_;
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace tamzil::testing
