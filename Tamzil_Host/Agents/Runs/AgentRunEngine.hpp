// Owns every agent process run for a turn: start, output to the driver, cancel, steer and the single end of each run.
#pragma once

#include "Tamzil_Host/Agents/Model/AgentDriver.hpp"
#include "Tamzil_Host/Agents/Model/AgentEventSink.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunServices.hpp"

#include "tamzil/v1/agent/agent_turn.pb.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::agents {

class AgentRunEngine : public std::enable_shared_from_this<AgentRunEngine> {
public:
    // A cancel with a cancel line gives the run this long to end by itself (timer "agent cancel grace").
    static constexpr std::chrono::milliseconds cancelGrace{500};
    // SIGKILL follows SIGTERM after this long, to whatever of the group is left (the process's "kill grace").
    static constexpr std::chrono::milliseconds killGrace{1'000};
    // A process still running this long after its turn settled is ended (timer "settled-process grace").
    static constexpr std::chrono::milliseconds settledProcessGrace{5'000};

    static std::shared_ptr<AgentRunEngine> make(AgentRunServices services);

    // Settles the prompt, directory, options, watch lease and attachments,
    // asks the driver for its launch and spawns the process. Returns once the
    // start is settled: at spawn, or at the driver's acknowledgement. Run it on
    // the main executor. A cancel before the spawn ends the start at once
    // ("cancelled", the sink's done with 130): nothing is spawned for it, and
    // what was still being prepared is let go when it comes back.
    boost::asio::awaitable<void> start(std::string turnId, v1::agent::AgentTurnStart start, std::shared_ptr<AgentEventSink> sink,
                                       std::shared_ptr<AgentDriver> driver);
    // Writes the driver's cancel line and ends the run cancelGrace later unless
    // it ended by itself; at once without a cancel line. A start not yet spawned
    // ends at once. Unknown ids do nothing.
    void cancel(const std::string& turnId);
    // True when the run's driver steers, gave a steer line and the line was written.
    bool steer(const std::string& turnId, const std::string& text);
    // Ends every running run (or those of the kind) with "agent run cancelled".
    void cancelAll(std::optional<AgentKind> kind = std::nullopt);
    // At exit, after cancelAll: SIGTERM to every agent process group still there
    // (those of settled turns too), SIGKILL to what is left after the grace.
    // Blocks the calling thread, never an I/O thread, for at most the grace.
    void endProcessesBeforeExit(std::chrono::milliseconds grace = killGrace);

    // The settling operations; any thread, each idempotent, one of them wins per run. Each
    // withdraws the run's pending questions and approvals, and drops what waits unread on its input.
    void finish(const std::shared_ptr<AgentRun>& run, std::int32_t exitCode, const std::string& error);
    void failStart(const std::shared_ptr<AgentRun>& run, const std::string& message);
    void forceFinish(const std::shared_ptr<AgentRun>& run, const std::string& reason);
    // Releases the waiting start (with the error, when one is given); only the first call counts.
    void resolveStart(const std::shared_ptr<AgentRun>& run, std::exception_ptr error = nullptr);

    // Questions and approvals a run's agent raises, withdrawn at the end of the turn.
    void registerUserInputRequest(const std::shared_ptr<AgentRun>& run, const std::string& requestId,
                                  UserInputRouter::Handler deliver);
    void registerApprovalRequest(const std::shared_ptr<AgentRun>& run, const std::string& approvalId,
                                 std::optional<std::string> toolCallId, std::optional<std::string> toolName, ApprovalRouter::Handler handler,
                                 std::function<void()> afterRegistration);
    void trackRegistration(const std::shared_ptr<RegistrationTask>& task, const std::shared_ptr<AgentRun>& run,
                           std::function<void()> cleanup);

    std::shared_ptr<AgentRun> runningRun(const std::string& turnId) const;
    const AgentRunServices& services() const { return services_; }

private:
    struct SettledParts {
        std::vector<std::string> approvalIds;
        std::vector<std::string> requestIds;
        std::vector<std::shared_ptr<RegistrationTask>> registrations;
    };

    // What a start hands its preparation (lease, attachments, the driver's launch).
    struct StartRequest {
        std::string turnId;
        v1::agent::AgentTurnStart start;
        std::string prompt;
        std::string directory;
        nlohmann::json options;
        nlohmann::json descriptions;
        std::shared_ptr<AgentEventSink> sink;
        std::shared_ptr<AgentDriver> driver;
    };
    // The preparation's outcome: the context and launch, or its failure.
    struct PreparedStart {
        AgentTurnContext context;
        AgentLaunchSpec spec;
        std::exception_ptr failure;
    };
    // A start not yet spawned; a cancel hands it nothing (a null outcome).
    struct PendingStart {
        using Outcome = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<PreparedStart>)>;
        PendingStart(const boost::asio::any_io_executor& executor, AgentKind kind) : outcome(executor, 2), kind(kind) {}
        Outcome outcome;
        const AgentKind kind;
        bool cancelled = false;  // under the engine's lock
    };

    explicit AgentRunEngine(AgentRunServices services);

    static boost::asio::awaitable<void> prepare(std::shared_ptr<AgentRunEngine> self, std::shared_ptr<PendingStart> pending,
                                                StartRequest request);
    void claimStart(const std::string& turnId, const std::shared_ptr<PendingStart>& pending);
    void dropStartClaim(const std::string& turnId, const std::shared_ptr<PendingStart>& pending);
    bool isCancelled(const std::shared_ptr<PendingStart>& pending) const;
    void cancelPendingStarts(const std::optional<std::string>& turnId, std::optional<AgentKind> kind);
    boost::asio::awaitable<void> spawn(const AgentTurnContext& context, std::shared_ptr<AgentDriver> driver, AgentLaunchSpec spec);
    // The start's outcome, or its failure once the acknowledgement is sidecarAckTimeout late.
    boost::asio::awaitable<std::exception_ptr> awaitAcknowledgement(std::weak_ptr<AgentRun> weakRun,
                                                                    std::shared_ptr<AgentRun::StartResult> startResult, AgentKind kind);
    // Fails the start with the message unless it was settled or its outcome given meanwhile.
    void failUnacknowledgedStart(const std::shared_ptr<AgentRun>& run, const std::string& message);
    // The agent's process, its start awaited; the run that holds it, not yet registered.
    boost::asio::awaitable<std::shared_ptr<AgentRun>> launchRun(const AgentTurnContext& context, std::shared_ptr<AgentDriver> driver,
                                                                const AgentLaunchSpec& spec,
                                                                std::shared_ptr<AgentRun::StartResult> startResult);
    void watchProcess(const std::shared_ptr<AgentRun>& run);
    void onProcessEnd(const std::shared_ptr<AgentRun>& run, int status);
    bool isSettled(const std::shared_ptr<AgentRun>& run) const;
    // The end of a process whose driver has handled all its lines: a turn still open fails.
    void settleProcessEnd(const std::shared_ptr<AgentRun>& run, int status);
    bool settle(const std::shared_ptr<AgentRun>& run, SettledParts* parts);
    void withdrawRequests(const std::shared_ptr<AgentRun>& run, SettledParts parts);
    // The settled run's input closes now; bytes still queued for it are dropped.
    void discardInput(const std::shared_ptr<AgentRun>& run);
    void endRun(const std::shared_ptr<AgentRun>& run, std::int32_t exitCode, const std::string& error);
    void releaseLease(const std::string& token) const;
    void log(std::string_view level, std::string_view category, std::string_view message, const nlohmann::ordered_json& metadata) const;

    static boost::asio::awaitable<std::vector<FetchedAttachment>> fetchAttachments(std::shared_ptr<AgentRunEngine> self,
                                                                                  nlohmann::json descriptions, std::string turnId);
    boost::asio::awaitable<std::string> acquireLease(const v1::agent::AgentTurnStart& start, const std::string& turnId,
                                                     const std::string& directory);
    static boost::asio::awaitable<void> withdraw(std::shared_ptr<AgentRunEngine> self, SettledParts parts);
    static boost::asio::awaitable<void> cleanUpAfter(std::shared_ptr<RegistrationTask> task, std::function<void()> cleanup);
    static boost::asio::awaitable<void> registerUserInput(std::shared_ptr<AgentRunEngine> self, std::shared_ptr<RegistrationTask> task,
                                                          std::string requestId, UserInputRouter::Handler handler);
    static boost::asio::awaitable<void> registerApproval(std::shared_ptr<AgentRunEngine> self, std::shared_ptr<RegistrationTask> task,
                                                         std::string approvalId, std::string turnId, AgentKind kind,
                                                         ApprovalIdentity identity, ApprovalRouter::Handler handler,
                                                         std::function<void()> afterRegistration);
    static boost::asio::awaitable<bool> deliverApproval(std::weak_ptr<AgentRunEngine> engine, std::weak_ptr<AgentRun> run,
                                                        std::string approvalId, ApprovalRouter::Handler handler, bool approved,
                                                        std::string decision, std::string reason);
    ApprovalRouter& approvals() const;
    UserInputRouter& userInputs() const;
    static boost::asio::awaitable<void> forceFinishAfterGrace(std::weak_ptr<AgentRunEngine> engine, std::weak_ptr<AgentRun> run);

    const AgentRunServices services_;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<AgentRun>> running_;
    std::map<std::string, std::shared_ptr<PendingStart>> starting_;
    // Every agent process that may still be there, for the exit.
    std::vector<std::shared_ptr<host::StreamedChild>> processes_;
};

}  // namespace tamzil::agents
