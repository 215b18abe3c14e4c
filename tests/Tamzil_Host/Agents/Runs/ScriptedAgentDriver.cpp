// The scripted test driver and the recording sink.
#include "ScriptedAgentDriver.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/Agents/Runs/TurnOptions.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <thread>

namespace tamzil::agents::turn_tests {

namespace {

boost::asio::awaitable<bool> approveAlways(bool, std::string, std::string) { co_return true; }

}  // namespace

ScriptedAgentDriver::ScriptedAgentDriver(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    nlohmann::json line = {{"type", "start"}};
    if (behaviour_.startPadding > 0) line["pad"] = std::string(behaviour_.startPadding, 'p');
    startLine_ = line.dump() + "\n";
}

boost::asio::awaitable<AgentLaunchSpec> ScriptedAgentDriver::launchSpec(const AgentTurnContext& context) {
    const auto script = TurnOptions::nonEmptyString(TurnOptions::member(context.options, "script"));
    if (!script) throw host::BrokerError::application("no script", bus::BusErrorCode::invalidArgument);
    {
        std::lock_guard guard(mutex_);
        lastPrompt_ = context.prompt;
        ++launchRequests_;
    }
    if (behaviour_.launchDelay.count() > 0) {
        platform::Timer slow(co_await boost::asio::this_coro::executor, "scripted launch delay", behaviour_.launchDelay);
        co_await slow.async_wait(boost::asio::use_awaitable);
    }
    AgentLaunchSpec spec;
    spec.executable = behaviour_.executable;
    spec.arguments = {"-c", *script};
    spec.environment = {{"PATH", "/usr/bin:/bin"}, {"PROMPT", context.prompt}};
    spec.currentDirectory = context.cwd;
    const auto* usesStdin = TurnOptions::member(context.options, "stdin");
    spec.usesStdin = usesStdin && usesStdin->is_boolean() && usesStdin->get<bool>();
    co_return spec;
}

void ScriptedAgentDriver::start(const std::shared_ptr<AgentRun>& run, const AgentTurnContext&) {
    if (behaviour_.startDelay.count() > 0) std::this_thread::sleep_for(behaviour_.startDelay);
    run->writeStdin(startLine_);
    std::lock_guard guard(mutex_);
    started_.insert(run.get());
}

void ScriptedAgentDriver::handleStdoutLine(std::string_view line, const std::shared_ptr<AgentRun>& run) {
    {
        std::lock_guard guard(mutex_);
        if (started_.count(run.get()) == 0) ++linesBeforeStart_;
    }
    const auto message = nlohmann::json::parse(line, nullptr, false);
    const auto* type = TurnOptions::member(message, "type");
    const auto engine = run->engine();
    if (!type || !type->is_string() || !engine) return run->emitEvent(std::string(line));
    const auto& kind = type->get_ref<const std::string&>();
    const auto text = [&](const char* key) { return TurnOptions::nonEmptyString(TurnOptions::member(message, key)).value_or(""); };
    if (kind == "ack") return engine->resolveStart(run);
    if (kind == "refuse") return engine->failStart(run, text("message"));
    if (kind == "done") return engine->finish(run, message.value("exitCode", 0), text("error"));
    if (kind == "approval") return engine->registerApprovalRequest(run, text("id"), text("toolCallId"), std::nullopt, approveAlways, nullptr);
    if (kind == "question") return engine->registerUserInputRequest(run, text("id"), nullptr);
    run->emitEvent(std::string(line));
}

std::optional<std::string> ScriptedAgentDriver::cancelPayload(const std::shared_ptr<AgentRun>&) { return behaviour_.cancelLine; }

std::optional<std::string> ScriptedAgentDriver::steerPayload(const std::string& text, const std::shared_ptr<AgentRun>&) {
    if (!behaviour_.steers) return std::nullopt;
    return nlohmann::json{{"type", "steer"}, {"text", text}}.dump() + "\n";
}

void ScriptedAgentDriver::runDidFinish(const std::shared_ptr<AgentRun>&) {
    std::lock_guard guard(mutex_);
    ++finishedRuns_;
}

int ScriptedAgentDriver::finishedRuns() const {
    std::lock_guard guard(mutex_);
    return finishedRuns_;
}

int ScriptedAgentDriver::launchRequests() const {
    std::lock_guard guard(mutex_);
    return launchRequests_;
}

int ScriptedAgentDriver::linesBeforeStart() const {
    std::lock_guard guard(mutex_);
    return linesBeforeStart_;
}

std::string ScriptedAgentDriver::lastPrompt() const {
    std::lock_guard guard(mutex_);
    return lastPrompt_;
}

void RecordingSink::emit(const std::string&, std::string payload) {
    std::lock_guard guard(mutex_);
    events_.push_back(std::move(payload));
    changed_.notify_all();
}

void RecordingSink::done(const std::string&, std::int32_t exitCode, const std::string& error, const std::string& sessionId) {
    std::lock_guard guard(mutex_);
    dones_.push_back({exitCode, error, sessionId});
    changed_.notify_all();
}

std::vector<std::string> RecordingSink::events() const {
    std::lock_guard guard(mutex_);
    return events_;
}

std::vector<RecordingSink::Done> RecordingSink::dones() const {
    std::lock_guard guard(mutex_);
    return dones_;
}

std::optional<RecordingSink::Done> RecordingSink::waitForDone(std::chrono::milliseconds deadline) const {
    std::unique_lock guard(mutex_);
    if (!changed_.wait_for(guard, deadline, [&] { return !dones_.empty(); })) return std::nullopt;
    return dones_.front();
}

bool RecordingSink::waitForEvents(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, deadline, [&] { return events_.size() >= count; });
}

}  // namespace tamzil::agents::turn_tests
