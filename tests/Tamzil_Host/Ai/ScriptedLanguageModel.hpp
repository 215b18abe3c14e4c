// A language model the ai cases script: availability that can be switched, a one-shot
// answer or failure, and streams of snapshots with delays, failures, waits for
// cancellation and gates the case opens. Every call is recorded.
#pragma once

#include "Tamzil_Host/Ai/LanguageModel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::ai::testing {

struct ScriptedStep {
    enum class Kind { snapshot, failure, waitForCancellation, gate, gateIgnoringCancellation };
    Kind kind = Kind::snapshot;
    std::string text;
    std::chrono::milliseconds delay{0};

    static ScriptedStep snapshot(std::string text, std::chrono::milliseconds delay = {}) {
        return {Kind::snapshot, std::move(text), delay};
    }
    static ScriptedStep failure(std::string message) { return {Kind::failure, std::move(message), {}}; }
    static ScriptedStep waitForCancellation() { return {Kind::waitForCancellation, {}, {}}; }
    // Waits until the case calls openGate().
    static ScriptedStep gate() { return {Kind::gate, {}, {}}; }
    // Waits until the case calls openGate(), whatever cancellation says.
    static ScriptedStep gateIgnoringCancellation() { return {Kind::gateIgnoringCancellation, {}, {}}; }
};

// What a session was opened with.
struct ScriptedSessionCall {
    std::optional<std::string> instructions;
    std::string prompt;
    LanguageModelOptions options;
};

class ScriptedLanguageModel final : public LanguageModel {
public:
    explicit ScriptedLanguageModel(boost::asio::any_io_executor executor);

    void setAvailability(bool available, std::string reason = "deviceNotEligible");
    // The steps of the next stream opened (each stream takes the script set last).
    void scriptStream(std::vector<ScriptedStep> steps);
    // The one-shot answer: text, or a failure when failure is set; hangs until cancelled when hang is set.
    void scriptAnswer(std::string text, bool failure = false, bool hang = false);
    void openGate();

    std::vector<ScriptedSessionCall> streamCalls() const;
    std::vector<ScriptedSessionCall> respondCalls() const;

    LanguageModelAvailability availability() const override;
    boost::asio::awaitable<std::string> respond(std::optional<std::string> instructions, std::string prompt,
                                                LanguageModelOptions options) override;
    std::unique_ptr<LanguageModelSnapshots> streamResponse(std::optional<std::string> instructions, std::string prompt,
                                                           LanguageModelOptions options) override;

    using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

private:
    boost::asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    LanguageModelAvailability availability_{true, {}};
    std::vector<ScriptedStep> script_;
    std::string answer_;
    bool answerFails_ = false;
    bool answerHangs_ = false;
    std::vector<ScriptedSessionCall> streamCalls_;
    std::vector<ScriptedSessionCall> respondCalls_;
    std::shared_ptr<Gate> gate_;
};

}  // namespace tamzil::ai::testing
