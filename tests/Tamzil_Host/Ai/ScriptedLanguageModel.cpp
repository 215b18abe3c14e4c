// ScriptedLanguageModel: the scripted steps played back on the caller's executor.
#include "tests/Tamzil_Host/Ai/ScriptedLanguageModel.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace tamzil::ai::testing {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> scriptedPause(std::chrono::steady_clock::duration delay) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

class ScriptedSnapshots final : public LanguageModelSnapshots {
public:
    ScriptedSnapshots(std::vector<ScriptedStep> steps, std::shared_ptr<ScriptedLanguageModel::Gate> gate)
        : steps_(steps.begin(), steps.end()), gate_(std::move(gate)) {}

    asio::awaitable<std::optional<std::string>> next() override {
        for (;;) {
            if (steps_.empty()) co_return std::nullopt;
            const ScriptedStep step = steps_.front();
            steps_.pop_front();
            switch (step.kind) {
                case ScriptedStep::Kind::snapshot:
                    if (step.delay.count() > 0) co_await scriptedPause(step.delay);
                    co_return step.text;
                case ScriptedStep::Kind::failure:
                    throw std::runtime_error(step.text);
                case ScriptedStep::Kind::waitForCancellation:
                    co_await scriptedPause(std::chrono::hours(1));
                    break;
                case ScriptedStep::Kind::gate:
                    co_await gate_->async_receive(asio::use_awaitable);
                    break;
                case ScriptedStep::Kind::gateIgnoringCancellation:
                    co_await gate_->async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
                    break;
            }
        }
    }

private:
    std::deque<ScriptedStep> steps_;
    std::shared_ptr<ScriptedLanguageModel::Gate> gate_;
};

}  // namespace

ScriptedLanguageModel::ScriptedLanguageModel(asio::any_io_executor executor)
    : executor_(std::move(executor)), gate_(std::make_shared<Gate>(executor_, 8)) {}

void ScriptedLanguageModel::setAvailability(bool available, std::string reason) {
    std::lock_guard lock(mutex_);
    availability_ = {available, available ? std::string() : std::move(reason)};
}

void ScriptedLanguageModel::scriptStream(std::vector<ScriptedStep> steps) {
    std::lock_guard lock(mutex_);
    script_ = std::move(steps);
}

void ScriptedLanguageModel::scriptAnswer(std::string text, bool failure, bool hang) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(text);
    answerFails_ = failure;
    answerHangs_ = hang;
}

void ScriptedLanguageModel::openGate() { gate_->try_send(boost::system::error_code()); }

std::vector<ScriptedSessionCall> ScriptedLanguageModel::streamCalls() const {
    std::lock_guard lock(mutex_);
    return streamCalls_;
}

std::vector<ScriptedSessionCall> ScriptedLanguageModel::respondCalls() const {
    std::lock_guard lock(mutex_);
    return respondCalls_;
}

LanguageModelAvailability ScriptedLanguageModel::availability() const {
    std::lock_guard lock(mutex_);
    return availability_;
}

asio::awaitable<std::string> ScriptedLanguageModel::respond(std::optional<std::string> instructions, std::string prompt,
                                                            LanguageModelOptions options) {
    std::string answer;
    bool fails = false;
    bool hangs = false;
    {
        std::lock_guard lock(mutex_);
        respondCalls_.push_back({std::move(instructions), std::move(prompt), options});
        answer = answer_;
        fails = answerFails_;
        hangs = answerHangs_;
    }
    if (hangs) co_await scriptedPause(std::chrono::hours(1));
    if (fails) throw std::runtime_error(answer);
    co_return answer;
}

std::unique_ptr<LanguageModelSnapshots> ScriptedLanguageModel::streamResponse(std::optional<std::string> instructions,
                                                                              std::string prompt,
                                                                              LanguageModelOptions options) {
    std::lock_guard lock(mutex_);
    streamCalls_.push_back({std::move(instructions), std::move(prompt), options});
    return std::make_unique<ScriptedSnapshots>(script_, gate_);
}

}  // namespace tamzil::ai::testing
