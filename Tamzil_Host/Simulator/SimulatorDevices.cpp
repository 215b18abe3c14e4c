// SimulatorDevices: each tool run through the process runner with the children's environment.
#include "Tamzil_Host/Simulator/SimulatorDevices.hpp"

#include "Platform/Text/Utf8Cut.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Simulator/AppleTools.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tamzil::host {

namespace asio = boost::asio;
namespace simv1 = v1::simulator;

namespace {

}  // namespace

asio::awaitable<ProcessRunnerResult> runAppleTool(const char* tool, std::vector<std::string> args,
                                                  std::chrono::milliseconds timeout, std::optional<std::string> input) {
    ProcessRunner::Options options;
    options.input = std::move(input);
    options.env = childProcessEnvironment();
    options.timeout = timeout;
    options.reportStartFailure = true;
    auto program = AppleTools::program(tool);
    auto result = co_await ProcessRunner::run(std::move(program), std::move(args), std::move(options));
    co_return result;
}

namespace {

std::string simulatorStderrHead(const ProcessRunnerResult& result) {
    const auto text = result.stderrText();
    return text ? std::string(platform::Utf8Cut::toCharacters(*text, 200)) : std::string();
}

bool simulatorIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The simulator tool's argument lists.
std::vector<std::string> simulatorListArgs() { return {"simctl", "list", "devices", "available", "--json"}; }
std::vector<std::string> simulatorEnumerateArgs(const std::string& udid) { return {"simctl", "io", udid, "enumerate"}; }
std::vector<std::string> simulatorBootArgs(const std::string& udid) { return {"simctl", "boot", udid}; }
std::vector<std::string> simulatorOpenArgs() { return {"-a", "Simulator"}; }
std::vector<std::string> simulatorBootStatusArgs(const std::string& udid) { return {"simctl", "bootstatus", udid}; }
std::vector<std::string> simulatorStatusBarArgs(const std::string& udid) {
    return {"simctl",       "status_bar",     udid,           "override",       "--time",         "9:41",  "--dataNetwork",
            "wifi",         "--wifiMode",     "active",       "--wifiBars",     "3",              "--cellularMode",
            "notSupported", "--operatorName", "",             "--batteryState", "charged",        "--batteryLevel",
            "100"};
}

}  // namespace

std::string simulatorTrimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && simulatorIsSpace(text[begin])) ++begin;
    while (end > begin && simulatorIsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

asio::awaitable<std::vector<simv1::SimulatorSession>> SimulatorDevices::list(bool bootedOnly) const {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto sessions = co_await listOnce(bootedOnly, attempt);
        if (!sessions.empty()) co_return sessions;
        if (attempt == 3) break;
        asio::steady_timer pause(co_await asio::this_coro::executor, retryPause_);
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return std::vector<simv1::SimulatorSession>();
}

asio::awaitable<std::vector<simv1::SimulatorSession>> SimulatorDevices::listOnce(bool bootedOnly, int attempt) const {
    auto args = simulatorListArgs();
    const auto result = co_await runAppleTool("xcrun", std::move(args), std::chrono::seconds(15));
    const auto stdoutText = result.stdoutText();
    std::optional<std::vector<simv1::SimulatorSession>> parsed;
    int exitShown = result.exitCode;
    if (result.exitCode == 0 && stdoutText) {
        parsed = SimulatorListing::parseDevices(*stdoutText, bootedOnly);
        exitShown = 0;
    }
    if (!parsed) {
        output_("[Simulator] list attempt " + std::to_string(attempt) + " failed: exit=" + std::to_string(exitShown) +
                " stderr=" + simulatorStderrHead(result));
        co_return std::vector<simv1::SimulatorSession>();
    }
    auto sessions = std::move(*parsed);
    for (auto& session : sessions) {
        if (session.state() != simv1::SIMULATOR_STATE_BOOTED) continue;
        const auto facts = co_await readScreenFacts(session.udid());
        session.set_display_width_px(facts.widthPx);
        session.set_display_height_px(facts.heightPx);
        session.set_display_scale(facts.scale);
    }
    SimulatorListing::sort(sessions);
    co_return sessions;
}

asio::awaitable<SimulatorScreenFacts> SimulatorDevices::readScreenFacts(std::string udid) const {
    auto args = simulatorEnumerateArgs(udid);
    const auto result = co_await runAppleTool("xcrun", std::move(args), std::chrono::seconds(4));
    const auto text = result.stdoutText();
    if (result.exitCode != 0 || !text) co_return SimulatorScreenFacts{};
    co_return SimulatorListing::parseScreenFacts(*text);
}

asio::awaitable<std::optional<simv1::SimulatorSession>> SimulatorDevices::bootSimulator(std::string udid) const {
    auto bootArgs = simulatorBootArgs(udid);
    const auto boot = co_await runAppleTool("xcrun", std::move(bootArgs), std::chrono::seconds(30));
    if (boot.exitCode != 0) {
        const auto errorText = boot.stderrText();
        std::string lowered = errorText.value_or("");
        std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!errorText || lowered.find("current state: booted") == std::string::npos) {
            output_("[Simulator] boot failed: exit=" + std::to_string(boot.exitCode) +
                    " stderr=" + simulatorStderrHead(boot));
            co_return std::nullopt;
        }
    }
    auto openArgs = simulatorOpenArgs();
    co_await runAppleTool("open", std::move(openArgs), std::chrono::seconds(15));
    auto statusArgs = simulatorBootStatusArgs(udid);
    co_await runAppleTool("xcrun", std::move(statusArgs), std::chrono::seconds(120));
    const auto sessions = co_await list(false);
    for (const auto& session : sessions)
        if (session.udid() == udid) co_return session;
    co_return std::nullopt;
}

asio::awaitable<void> SimulatorDevices::applyStatusBarOverride(std::string udid) const {
    const std::string trimmed = simulatorTrimmed(udid);
    if (trimmed.empty()) co_return;
    auto args = simulatorStatusBarArgs(trimmed);
    co_await runAppleTool("xcrun", std::move(args), statusBarTimeout_);
}

asio::awaitable<std::optional<simv1::SimulatorSession>> SimulatorDevices::bootedSession(std::string udid) const {
    const auto sessions = co_await list(true);
    for (const auto& session : sessions)
        if (session.udid() == udid) co_return session;
    co_return std::nullopt;
}

}  // namespace tamzil::host
