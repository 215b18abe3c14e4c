// The power helper's Unix-domain socket: who may connect, and one line per call.
#pragma once

#include "Platform/SystemLog/SystemLog.hpp"
#include "TamzilPowerHelper/HelperState.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <sys/types.h>

namespace tamzil::powerhelper {

// Listens on the socket, created with mode 0600 and owned by the one user the
// helper was installed for. Each peer's user is checked with SO_PEERCRED as it
// connects; any other is refused and logged before it can say anything. Calls
// are handed to the state executor and answered in the order they came.
class HelperListener {
public:
    // A request line longer than this ends its connection.
    static constexpr std::size_t maxRequestLineBytes = 64 * 1024;

    HelperListener(boost::asio::io_context& io, boost::asio::any_io_executor stateExecutor, HelperState& state,
                   std::shared_ptr<platform::SystemLogHandle> log, std::filesystem::path socketPath, uid_t clientUid);
    ~HelperListener();

    // Binds and listens, replacing a stale socket left by an earlier run.
    // Throws std::system_error when the socket cannot be set up.
    void start();
    // Stops accepting and removes the socket file.
    void stop();

private:
    using Socket = boost::asio::local::stream_protocol::socket;

    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> serve(Socket socket);
    boost::asio::awaitable<HelperState::Outcome> setDisableSleepOnState(bool desired);
    boost::asio::awaitable<bool> currentStateOnState();
    void removeStaleSocket() const;
    void onState(void (HelperState::*change)());

    boost::asio::io_context& io_;
    boost::asio::any_io_executor stateExecutor_;
    HelperState& state_;
    std::shared_ptr<platform::SystemLogHandle> log_;
    std::filesystem::path socketPath_;
    uid_t clientUid_;
    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
};

}  // namespace tamzil::powerhelper
