// The input commands of one WebRTC screen connection: decoded from the data channel's
// binary messages and carried out one at a time, in arrival order.
#pragma once

#include "Tamzil_Host/Simulator/SimulatorInputController.hpp"

#include <boost/asio/strand.hpp>

#include <deque>
#include <memory>
#include <string>

namespace tamzil::host {

// Used on the connection's strand only. A text paste waits for the pointer work queued
// before it and is awaited before the next command runs, so pastes and taps of one
// connection never overtake each other.
class SimulatorInputCommandQueue : public std::enable_shared_from_this<SimulatorInputCommandQueue> {
public:
    SimulatorInputCommandQueue(boost::asio::strand<boost::asio::any_io_executor> strand, std::string connectionId,
                               std::string udid, SimulatorOutput output);

    // Taps, touches and buttons go to this controller; none (before the capture starts, after close) drops them.
    void setController(SimulatorInputController* controller) { controller_ = controller; }
    // Commands held while a paste is awaited; past either bound a new message is dropped.
    static constexpr std::size_t maxPendingMessages = 256;
    static constexpr std::size_t maxPendingBytes = 4 * 1024 * 1024;

    // One binary message of the input channel.
    void enqueue(std::string message);
    std::size_t pendingCount() const { return pending_.size(); }

    // The Command-V keystroke into the Simulator application, six lines.
    static const std::string& pasteScript();
    // Puts the text on the device's pasteboard and, when that worked, pastes it.
    static boost::asio::awaitable<void> pasteText(std::string text, std::string udid);

private:
    static boost::asio::awaitable<void> drain(std::shared_ptr<SimulatorInputCommandQueue> self);
    // Carries out one message; gives the text when it is a paste, to be awaited.
    std::optional<std::string> perform(const std::string& message);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::string connectionId_;
    std::string udid_;
    SimulatorOutput output_;
    SimulatorInputController* controller_ = nullptr;
    std::deque<std::string> pending_;
    std::size_t pendingBytes_ = 0;
    bool draining_ = false;
    bool dropping_ = false;
};

}  // namespace tamzil::host
