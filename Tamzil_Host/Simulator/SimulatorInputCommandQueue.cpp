// SimulatorInputCommandQueue: one draining task per burst of messages, on the connection's strand.
#include "Tamzil_Host/Simulator/SimulatorInputCommandQueue.hpp"

#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Simulator/SimulatorDevices.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tamzil::host {

namespace asio = boost::asio;
namespace simv1 = v1::simulator;

SimulatorInputCommandQueue::SimulatorInputCommandQueue(asio::strand<asio::any_io_executor> strand,
                                                       std::string connectionId, std::string udid,
                                                       SimulatorOutput output)
    : strand_(std::move(strand)),
      connectionId_(std::move(connectionId)),
      udid_(std::move(udid)),
      output_(std::move(output)) {}

const std::string& SimulatorInputCommandQueue::pasteScript() {
    static const std::string script =
        "tell application \"System Events\"\n"
        "  tell process \"Simulator\"\n"
        "    set frontmost to true\n"
        "    keystroke \"v\" using command down\n"
        "  end tell\n"
        "end tell";
    return script;
}

void SimulatorInputCommandQueue::enqueue(std::string message) {
    if (pending_.size() >= maxPendingMessages || pendingBytes_ + message.size() > maxPendingBytes) {
        if (!dropping_) output_("[Simulator] handleInput: input queue full, commands dropped");
        dropping_ = true;
        return;
    }
    dropping_ = false;
    pendingBytes_ += message.size();
    pending_.push_back(std::move(message));
    if (draining_) return;
    draining_ = true;
    asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
}

asio::awaitable<void> SimulatorInputCommandQueue::drain(std::shared_ptr<SimulatorInputCommandQueue> self) {
    while (!self->pending_.empty()) {
        const std::string message = std::move(self->pending_.front());
        self->pending_.pop_front();
        self->pendingBytes_ -= message.size();
        auto text = self->perform(message);
        if (!text) continue;
        // The taps before the paste reach the device first.
        if (self->controller_) co_await self->controller_->pointerWorkDone();
        co_await pasteText(std::move(*text), self->udid_);
    }
    self->draining_ = false;
}

std::optional<std::string> SimulatorInputCommandQueue::perform(const std::string& message) {
    simv1::InputCommand command;
    if (!command.ParseFromString(message)) {
        output_("[Simulator] handleInput: failed to decode InputCommand bytes=" + std::to_string(message.size()));
        return std::nullopt;
    }
    if (!command.connection_id().empty() && command.connection_id() != connectionId_) return std::nullopt;
    switch (command.command_case()) {
        case simv1::InputCommand::kTap:
            if (controller_) controller_->tap(command.tap());
            break;
        case simv1::InputCommand::kButton:
            if (controller_) controller_->pressButton(command.button().kind());
            break;
        case simv1::InputCommand::kTouch:
            if (controller_) controller_->touch(command.touch());
            break;
        case simv1::InputCommand::kText:
            return command.text().value();
        default:
            // Drags and keys are carried on the wire but not acted on.
            break;
    }
    return std::nullopt;
}

asio::awaitable<void> SimulatorInputCommandQueue::pasteText(std::string text, std::string udid) {
    std::vector<std::string> copyArgs = {"simctl", "pbcopy", std::move(udid)};
    const auto copied = co_await runAppleTool("xcrun", std::move(copyArgs), std::chrono::seconds(2), std::move(text));
    if (copied.exitCode != 0) co_return;
    std::vector<std::string> pasteArgs = {"-e", pasteScript()};
    co_await runAppleTool("osascript", std::move(pasteArgs), std::chrono::seconds(2));
}

}  // namespace tamzil::host
