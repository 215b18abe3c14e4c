// A driver for tests: runs a shell script as the agent and reads its JSON lines as commands or events.
#pragma once

#include "Tamzil_Host/Agents/Model/AgentDriver.hpp"
#include "Tamzil_Host/Agents/Model/AgentEventSink.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamzil::agents::turn_tests {

// The script comes from the start's provider options ("script"; standard input
// is a pipe when "stdin" is true). Each output line that is a JSON object with
// a "type" drives the run: "ack" resolves the start, "refuse" fails it with
// "message", "done" finishes with "exitCode" and "error", "approval" and
// "question" register a request with "id". Every other line is an event.
class ScriptedAgentDriver final : public AgentDriver {
public:
    struct Behaviour {
        AgentKind kind = v1::agent::AGENT_KIND_CLAUDE;
        bool awaitsAck = false;
        bool steers = false;
        std::optional<std::string> cancelLine;
        std::string executable = "/bin/sh";
        // Bytes of padding in the start line ("pad").
        std::size_t startPadding = 0;
        // A start that takes this long on the main strand; a launch request that waits this long
        // (on the timer "scripted launch delay", which a test holding the clock steps).
        std::chrono::milliseconds startDelay{0};
        std::chrono::milliseconds launchDelay{0};
    };

    explicit ScriptedAgentDriver(Behaviour behaviour);

    AgentKind kind() const override { return behaviour_.kind; }
    bool awaitsSidecarAck() const override { return behaviour_.awaitsAck; }
    bool supportsSteer() const override { return behaviour_.steers; }
    boost::asio::awaitable<AgentLaunchSpec> launchSpec(const AgentTurnContext& context) override;
    void start(const std::shared_ptr<AgentRun>& run, const AgentTurnContext& context) override;
    void handleStdoutLine(std::string_view line, const std::shared_ptr<AgentRun>& run) override;
    std::optional<std::string> cancelPayload(const std::shared_ptr<AgentRun>& run) override;
    std::optional<std::string> steerPayload(const std::string& text, const std::shared_ptr<AgentRun>& run) override;
    void runDidFinish(const std::shared_ptr<AgentRun>& run) override;

    int finishedRuns() const;
    std::string lastPrompt() const;
    int launchRequests() const;
    // Output lines handed over before the run's start had returned.
    int linesBeforeStart() const;

private:
    Behaviour behaviour_;
    // Made once, so a start spends its time writing, not encoding.
    std::string startLine_;
    mutable std::mutex mutex_;
    int finishedRuns_ = 0;
    int launchRequests_ = 0;
    int linesBeforeStart_ = 0;
    std::set<const AgentRun*> started_;
    std::string lastPrompt_;
};

// Keeps every event and done report; waits for them with a deadline.
class RecordingSink final : public AgentEventSink {
public:
    struct Done {
        std::int32_t exitCode = 0;
        std::string error;
        std::string sessionId;
    };

    void emit(const std::string& turnId, std::string payload) override;
    void done(const std::string& turnId, std::int32_t exitCode, const std::string& error, const std::string& sessionId) override;

    std::vector<std::string> events() const;
    std::vector<Done> dones() const;
    // The first done report, or nothing when none came before the deadline.
    std::optional<Done> waitForDone(std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    bool waitForEvents(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<Done> dones_;
};

}  // namespace tamzil::agents::turn_tests
