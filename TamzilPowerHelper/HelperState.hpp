// The power helper's state: whether it holds sleep off, and its safety nets.
#pragma once

#include "Platform/Power/LogindSleepInhibitor.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/SystemLog.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::powerhelper {

// Touched only on the state executor (one thread), which also delivers its
// timers. Switching sleep off holds a logind block lock on lid-switch handling
// and sleep; switching it on lets the lock go. The lock waits for logind's
// answer on the state thread, so requests, timers and signals wait with it.
class HelperState {
public:
    struct Timing {
        // Counted from the last successful request to switch sleep off.
        std::chrono::steady_clock::duration maxHold = std::chrono::seconds(21'600);
        // Within this time of launch a client must have connected.
        std::chrono::steady_clock::duration startupGrace = std::chrono::seconds(30);
    };

    struct Outcome {
        bool success = false;
        std::optional<std::string> error;
    };

    HelperState(boost::asio::any_io_executor stateExecutor, std::unique_ptr<platform::LogindSleepInhibitor> inhibitor,
                std::shared_ptr<platform::SystemLogHandle> log, Timing timing);

    // true: sleep is off by this helper's own doing.
    bool lastApplied() const { return lastApplied_; }
    bool hasClient() const { return hasClient_; }

    Outcome apply(bool desired);
    Outcome handleSetDisableSleep(bool desired);
    void armStartupTimer();
    void clientConnected();
    void clientDisconnected();

private:
    void armMaxHoldTimer();
    void cancelMaxHoldTimer();
    void maxHoldElapsed();
    void startupGraceElapsed();
    void info(const std::string& line);
    void error(const std::string& line);

    boost::asio::any_io_executor executor_;
    std::unique_ptr<platform::LogindSleepInhibitor> inhibitor_;
    std::shared_ptr<platform::SystemLogHandle> log_;
    Timing timing_;
    bool lastApplied_ = false;
    bool hasClient_ = false;
    // A timer that had already fired when it was cancelled still runs its
    // handler: each arming gets a number, and only the current one acts.
    std::optional<platform::Timer> maxHoldTimer_;
    std::uint64_t maxHoldArming_ = 0;
    std::optional<platform::Timer> startupTimer_;
    std::uint64_t startupArming_ = 0;
};

}  // namespace tamzil::powerhelper
