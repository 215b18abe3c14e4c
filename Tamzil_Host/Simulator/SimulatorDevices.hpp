// The host's view of the simulator devices through `xcrun simctl`: listing with retries, boot, status bar.
#pragma once

#include "Tamzil_Host/Simulator/SimulatorListing.hpp"
#include "Tamzil_Host/Simulator/SimulatorOutput.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {

// Stateless: every call runs the tools again. Child processes are awaited, never waited on a thread.
class SimulatorDevices {
public:
    // How long the status bar's override may take before the start goes on without it.
    static constexpr std::chrono::milliseconds statusBarLimit{8'000};

    explicit SimulatorDevices(SimulatorOutput output,
                              std::chrono::milliseconds retryPause = std::chrono::milliseconds(700),
                              std::chrono::milliseconds statusBarWait = statusBarLimit)
        : output_(std::move(output)), retryPause_(retryPause), statusBarTimeout_(statusBarWait) {}

    // Up to three listings, 0.7 s apart, until one is not empty; never fails.
    boost::asio::awaitable<std::vector<v1::simulator::SimulatorSession>> list(bool bootedOnly) const;
    boost::asio::awaitable<std::vector<v1::simulator::SimulatorSession>> listOnce(bool bootedOnly, int attempt) const;
    boost::asio::awaitable<SimulatorScreenFacts> readScreenFacts(std::string udid) const;
    // The device's fresh session after boot, or nullopt when the boot was refused or it is not listed.
    boost::asio::awaitable<std::optional<v1::simulator::SimulatorSession>> bootSimulator(std::string udid) const;
    // The fixed 9:41 status bar; outcome ignored, nothing run for a blank udid.
    boost::asio::awaitable<void> applyStatusBarOverride(std::string udid) const;
    // The first session of a booted listing with exactly this udid.
    boost::asio::awaitable<std::optional<v1::simulator::SimulatorSession>> bootedSession(std::string udid) const;

    const SimulatorOutput& output() const { return output_; }

private:
    SimulatorOutput output_;
    std::chrono::milliseconds retryPause_;
    std::chrono::milliseconds statusBarTimeout_;
};

struct ProcessRunnerResult;
// Runs a program of the Apple tool folder with the children's environment; a start failure is a result (exit -1).
// The input, when given, is written to its standard input.
boost::asio::awaitable<ProcessRunnerResult> runAppleTool(const char* tool, std::vector<std::string> args,
                                                         std::chrono::milliseconds timeout,
                                                         std::optional<std::string> input = std::nullopt);

// Trims white space and line breaks from both ends.
std::string simulatorTrimmed(const std::string& text);

}  // namespace tamzil::host
