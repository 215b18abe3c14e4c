// The power helper program: its state thread, its socket thread and its signals.
#pragma once

#include "Platform/SystemLog/SystemLog.hpp"
#include "TamzilPowerHelper/HelperListener.hpp"
#include "TamzilPowerHelper/HelperState.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace tamzil::powerhelper {

// The state lives on a thread of its own (the state queue), which also takes
// the termination signals; the socket is served on another, so that a slow
// answer from logind never holds up reading. The helper keeps no files: all
// its state starts afresh with each launch.
class PowerHelperDaemon {
public:
    static constexpr const char* logCategory = "daemon";

    struct Configuration {
        std::filesystem::path socketPath;
        // The one user whose host may connect.
        uid_t clientUid = 0;
        // The system bus when absent.
        std::optional<std::string> busAddress;
        HelperState::Timing timing;
        // Whether SIGTERM and SIGINT end the helper (the program) or are left alone (tests in one process).
        bool handleSignals = true;
    };

    PowerHelperDaemon(Configuration configuration, std::shared_ptr<platform::SystemLogHandle> log);
    ~PowerHelperDaemon();

    // Sets up the socket and starts both threads. Throws std::system_error.
    void start();
    // Blocks until a termination signal has switched sleep back on.
    void waitForTermination();
    // What a termination signal does, on the state thread: sleep back on, then stop.
    void terminate();

private:
    void armSignals();
    void shutDown();

    Configuration configuration_;
    std::shared_ptr<platform::SystemLogHandle> log_;
    // Declared before what runs on them, so that they go last.
    boost::asio::io_context stateContext_;
    boost::asio::io_context socketContext_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> stateWork_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> socketWork_;
    std::unique_ptr<HelperState> state_;
    std::unique_ptr<HelperListener> listener_;
    std::optional<boost::asio::signal_set> signals_;
    bool terminating_ = false;  // on the state thread
    std::promise<void> terminated_;
    std::shared_future<void> terminatedFuture_;
    std::thread stateThread_;
    std::thread socketThread_;
};

}  // namespace tamzil::powerhelper
