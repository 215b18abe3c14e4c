// One spawned agent process of one turn: its input, its output lines, its events.
#pragma once

#include "Tamzil_Host/Agents/Model/AgentDriver.hpp"
#include "Tamzil_Host/Agents/Model/AgentEventSink.hpp"
#include "Tamzil_Host/Agents/Model/AgentKindNames.hpp"
#include "Tamzil_Host/Agents/Runs/AgentLineSplitter.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::host {
class RemoteLogger;
class StreamedChild;
}  // namespace tamzil::host

namespace tamzil::agents {

class AgentRunEngine;
class AgentStdinWriter;
class RegistrationTask;

class AgentRun : public std::enable_shared_from_this<AgentRun> {
public:
    // The run keeps this much of the end of its standard error.
    static constexpr std::size_t stderrKept = 64 * 1024;
    // Lines of standard error that go into the exit text.
    static constexpr std::size_t exitTailLines = 8;
    // Logged once per output line dropped for its length; the turn goes on.
    static constexpr const char* overlongLineText = "agent output line dropped — longer than 64 MiB";

    using StartResult = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

    struct Parts {
        std::string turnId;
        std::shared_ptr<AgentDriver> driver;
        std::shared_ptr<AgentEventSink> sink;
        std::string watchLease;
        std::shared_ptr<host::StreamedChild> process;
        std::shared_ptr<AgentStdinWriter> stdinWriter;  // null without standard input
        std::shared_ptr<StartResult> startResult;
        std::weak_ptr<AgentRunEngine> engine;
        std::shared_ptr<host::RemoteLogger> logger;
    };

    explicit AgentRun(Parts parts);
    ~AgentRun();
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;

    const std::string& turnId() const { return turnId_; }
    AgentKind kind() const { return kind_; }
    const std::shared_ptr<AgentDriver>& driver() const { return driver_; }
    const std::shared_ptr<AgentEventSink>& sink() const { return sink_; }
    const std::string& watchLease() const { return watchLease_; }
    // Empty until an event carried one.
    std::string sessionId() const;
    // The engine that owns the run; null once it is gone.
    std::shared_ptr<AgentRunEngine> engine() const { return engine_.lock(); }
    pid_t pid() const;

    // Hands the bytes unchanged to standard input, behind every earlier write of
    // the run; never blocks: what the pipe does not take now leaves as the agent
    // reads. False (and one error log line) without standard input, once it was
    // closed, or when a write failed (a later failure of queued bytes is logged
    // once and fails the writes after it).
    bool writeStdin(std::string_view bytes);
    // The object as one line of compact JSON.
    bool writeJSONLine(const nlohmann::json& object);
    // Bytes written that the agent has not read yet (0 without standard input).
    std::size_t queuedStdinBytes() const;
    // For a driver that should not answer further while its answers wait unread:
    // true when bytes still wait, and resume is then called once (from any thread)
    // when the agent has read them all or its input has ended; false when none wait.
    bool holdUntilStdinRead(std::function<void()> resume);
    // One provider event to the sink; the first non-empty "sessionId" (else
    // "session_id") of an event object becomes the run's session id.
    void emitEvent(std::string payload);

    // Output handling waits, in order, until the driver's start has returned,
    // so a driver never sees a line of a run it has not started. On the process's
    // strand: false while closed (hold the handling back with holdOutput).
    bool outputsOpen() const;
    void holdOutput(std::function<void()> handling);
    // Standard output is not read further until then (resume is called once after).
    bool holdStdoutUntilStarted(std::function<void()> resume);
    // After the driver's start: what was held runs on the process's strand, first.
    void openOutputs();

    // The process's outputs, from its reader (one call at a time).
    void handleStdoutChunk(std::string_view chunk);
    // Hands on the last line when the process ended without a line feed after it.
    void flushStdout();
    // Keeps the text (its last stderrKept bytes) and logs the sidecars' own
    // diagnostic lines ("-sidecar]"); also for a run that is gone.
    static void handleStderrChunk(const std::weak_ptr<AgentRun>& run, std::string_view chunk,
                                  const std::shared_ptr<host::RemoteLogger>& logger);
    // The last exitTailLines non-empty lines of standard error, joined by "\n".
    std::string stderrTail() const;
    // The standard error kept so far (its last stderrKept bytes).
    std::string stderrText() const;

    // For drivers whose protocol ends the process at the end of a turn: later
    // writes fail; SIGTERM now and SIGKILL killGrace later to what is left of
    // the process (its group), nothing once it has ended.
    void closeStdin();
    void terminateProcess(std::chrono::milliseconds killGrace);

private:
    friend class AgentRunEngine;

    void log(std::string_view level, std::string_view message, nlohmann::ordered_json metadata) const;
    void releaseHeldOutput();

    const std::string turnId_;
    const AgentKind kind_;
    const std::shared_ptr<AgentDriver> driver_;
    const std::shared_ptr<AgentEventSink> sink_;
    const std::string watchLease_;
    const std::shared_ptr<host::StreamedChild> process_;
    const std::weak_ptr<AgentRunEngine> engine_;
    const std::shared_ptr<host::RemoteLogger> logger_;

    const std::shared_ptr<AgentStdinWriter> stdin_;

    mutable std::mutex outputGateMutex_;
    bool outputsOpen_ = false;
    std::vector<std::function<void()>> heldOutput_;
    std::function<void()> resumeStdout_;

    mutable std::mutex sessionMutex_;
    std::string sessionId_;

    AgentLineSplitter stdoutLines_;
    mutable std::mutex stderrMutex_;
    std::string stderr_;

    // Set by the first cancel: a run already being cancelled is sent nothing more.
    std::atomic<bool> cancelRequested_ = false;
    // Guarded by the engine's lock.
    bool settled_ = false;
    std::shared_ptr<StartResult> startResult_;
    std::set<std::string> pendingApprovals_;
    std::set<std::string> pendingUserInputs_;
    std::vector<std::shared_ptr<RegistrationTask>> routerRegistrations_;
};

}  // namespace tamzil::agents
