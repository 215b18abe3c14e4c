// The driver of Cursor turns: `cursor-agent acp` spoken to over the Agent Client Protocol (JSON-RPC lines).
#pragma once

#include "Platform/Memory/HeldEntryCost.hpp"
#include "Tamzil_Host/AgentDrivers/Cursor/CursorRunState.hpp"
#include "Tamzil_Host/AgentDrivers/Cursor/CursorStoreLookUpLine.hpp"
#include "Tamzil_Host/AgentDrivers/Cursor/CursorToolCalls.hpp"
#include "Tamzil_Host/AgentDrivers/Cursor/CursorTurnOptions.hpp"
#include "Tamzil_Host/Agents/Model/AgentDriver.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::host {
class DiskWorkRunner;
class RemoteLogger;
}

namespace tamzil::files {
class FileMirror;
}

namespace tamzil::agents {
class McpServerConfiguration;
}

namespace tamzil::drivers {

// One instance serves every Cursor turn. Its one lock guards the table of run
// states and every field of each; it is held only for the table operation,
// never across a write to the agent, an emission, a wait, a file or store
// access or an engine call. Closures that outlive a line hold the driver and
// the run weakly and act only while the turn's entry is the state they captured.
// Its parts: CursorToolCalls keeps the tool calls and makes the store look-ups,
// under the same lock; CursorStoreLookUpLine lends the look-up threads. The driver
// calls both; neither calls the driver or the other.
class CursorDriver : public agents::AgentDriver, public std::enable_shared_from_this<CursorDriver> {
public:
    // Look-ups in the agent's session store one turn may make (each up to
    // CursorEditEnrichment::storeLookupLimit): completions past them go as the agent sent them.
    static constexpr std::size_t storeLookUpBudget = 256;
    // Disk work pool threads that store look-ups may hold at once, across every turn: fewer
    // than the pool has, so file work always finds a thread. A turn's completion that finds
    // them all taken waits, without a thread, behind the turns that asked before it (at most
    // storeLookUpWaitLimit), and each turn gives its thread on after one completion.
    static constexpr std::size_t storeLookUpThreads = 1;
    // How long a completion waits for a look-up thread: past it, it goes without look-ups,
    // so a slow store holds another turn's lines no longer than this a completion.
    static constexpr std::chrono::milliseconds storeLookUpWaitLimit{250};
    // Tool calls a turn keeps open (started, not yet ended), and what it keeps of them may
    // weigh (the held starts whole, of the shown ones what their end needs, and
    // CursorOpenToolCalls::entryCost each): a start past either goes as the agent sent it
    // and is not remembered, so its end goes as sent too.
    static constexpr std::size_t openToolCallLimit = CursorToolCalls::openToolCallLimit;
    static constexpr std::size_t openToolCallWeightLimit = 16 * 1024 * 1024;

    struct Dependencies {
        // The agent's environment before its credential decision.
        std::function<host::EnvironmentMap()> environment = [] { return host::childProcessEnvironment(); };
        // Whether Cursor has its own login here, awaited (its Secret Service search holds no thread).
        std::function<boost::asio::awaitable<bool>()> hasLocalLogin;
        // Required: the launch's blocking steps (the login probe, the keychain read of the MCP servers).
        boost::asio::any_io_executor blocking;
        // Required: the agent's lines that wait on the disk (file callbacks, session
        // store look-ups); apart from `blocking`, so a slow store never holds up a launch.
        boost::asio::any_io_executor diskWork;
        // Where the agent's file writes and their mirror rows run, each step within its bound;
        // one of the driver's own when none is given.
        std::shared_ptr<host::DiskWorkRunner> diskSteps;
        // The MCP servers of a turn; none without it.
        std::shared_ptr<const agents::McpServerConfiguration> mcpServers;
        // Written files become their current version at once; none without it.
        std::shared_ptr<files::FileMirror> fileMirror;
        // The agent's session stores are below it.
        std::filesystem::path home;
        // RemoteLogger::shared() when null.
        std::shared_ptr<host::RemoteLogger> logger;
        // Store look-ups per turn.
        std::size_t storeLookUps = storeLookUpBudget;
        // Store look-ups at once, of all turns; keep it below diskWork's thread count.
        std::size_t storeLookUpsAtOnce = storeLookUpThreads;
        // What a turn's open tool calls may weigh.
        std::size_t openToolCallWeight = openToolCallWeightLimit;
        // What a turn's lines waiting for the disk work pool may weigh.
        std::size_t queuedLinesWeight = queuedLinesLimit;
    };

    static constexpr std::chrono::milliseconds holdDelay = CursorToolCalls::holdDelay;
    static constexpr std::chrono::milliseconds recentPathLifetime = CursorToolCalls::recentPathLifetime;
    static constexpr std::chrono::milliseconds killGrace{1'000};
    // An agent's file write, and then its row in the file mirror, each one disk step of this bound.
    static constexpr std::chrono::milliseconds fileWriteBound{10'000};
    static constexpr std::size_t stderrInErrors = 500;
    // Lines held for the disk work pool past this weight end the turn.
    static constexpr std::size_t queuedLinesLimit = 64 * 1024 * 1024;
    // What a held line weighs besides its bytes: its slot in the queue and its one allocation.
    static constexpr std::size_t queuedLineCost = platform::heldEntryCost<std::string>(1);
    // A completion handled while more lines than this wait behind it goes without store look-ups.
    static constexpr std::size_t lookUpQueueLimit = CursorToolCalls::lookUpQueueLimit;
    // A drain hands its pool thread back after this many messages.
    static constexpr int drainBatch = 64;

    static std::shared_ptr<CursorDriver> make(Dependencies dependencies);

    agents::AgentKind kind() const override { return v1::agent::AGENT_KIND_CURSOR; }
    bool awaitsSidecarAck() const override { return false; }
    bool supportsSteer() const override { return false; }
    boost::asio::awaitable<agents::AgentLaunchSpec> launchSpec(const agents::AgentTurnContext& context) override;
    void start(const std::shared_ptr<agents::AgentRun>& run, const agents::AgentTurnContext& context) override;
    void handleStdoutLine(std::string_view line, const std::shared_ptr<agents::AgentRun>& run) override;
    std::optional<std::string> cancelPayload(const std::shared_ptr<agents::AgentRun>& run) override;
    void runDidFinish(const std::shared_ptr<agents::AgentRun>& run) override;
    // Once the lines the disk work pool holds are handled, and then on the main
    // strand, behind the handshake steps their answers resumed.
    void afterOutputHandled(const std::shared_ptr<agents::AgentRun>& run, std::function<void()> then) override;

    // What the turn's lines waiting for the disk work pool weigh (their bytes and
    // queuedLineCost each); 0 without the turn.
    std::size_t queuedLineWeight(const std::string& turnId) const;
    // The turn's tool calls started and not yet ended, held or shown; 0 without the turn.
    std::size_t openToolCalls(const std::string& turnId) const;
    // What the driver keeps of them weighs (CursorOpenToolCalls::weight); 0 without the turn.
    std::size_t openToolCallWeight(const std::string& turnId) const;
    // Store look-up threads lent to turns now, and turns waiting for one.
    std::size_t storeLookUpThreadsLent() const;
    std::size_t turnsWaitingForAStoreLookUp() const;

    // "JSON-RPC error <code>: <message>", and " - <data JSON>" when the data is an object or array.
    static std::string jsonRpcErrorText(const nlohmann::json& error);
    static bool shouldAutoApprove(const std::optional<std::string>& runtimeMode, const std::optional<std::string>& kind);
    // The window of line (from 1) and limit; the whole text with neither.
    static std::string sliceLines(const std::string& text, std::optional<std::int64_t> line, std::optional<std::int64_t> limit);
    // The absolute path inside the root; RPCError "path required", "path escapes workspace root".
    static std::string resolveFilePath(const std::string& root, const std::string& path);

protected:
    explicit CursorDriver(Dependencies dependencies);
    // Called on the drain's thread with a file read it has taken out of the queue, before it
    // judges whether the read waits for unread answers; later lines queue meanwhile. Nothing
    // here: a test's own driver steps in.
    virtual void readOutOfTheQueue(std::string_view /*line*/) {}

private:
    using Run = std::shared_ptr<agents::AgentRun>;
    using State = std::shared_ptr<CursorRunState>;
    struct Handshake;
    struct ApprovalContext;
    using LentThread = CursorStoreLookUpLine::Lent;

    // Launch, handshake and requests.
    static boost::asio::awaitable<void> runHandshake(std::weak_ptr<CursorDriver> driver, std::weak_ptr<agents::AgentRun> run,
                                                     State state, std::shared_ptr<const Handshake> handshake);
    static boost::asio::awaitable<void> handshakeSteps(std::shared_ptr<CursorDriver> self, Run run, State state,
                                                       std::shared_ptr<const Handshake> handshake);
    static boost::asio::awaitable<std::string> openSession(std::shared_ptr<CursorDriver> self, Run run, State state,
                                                           std::shared_ptr<const Handshake> handshake, nlohmann::json mcpServers);
    // The turn's MCP servers, read on the blocking pool (the keychain may wait on the Secret Service).
    static boost::asio::awaitable<nlohmann::json> mcpServersFor(std::shared_ptr<CursorDriver> self,
                                                                std::shared_ptr<const Handshake> handshake);
    boost::asio::awaitable<nlohmann::json> request(Run run, State state, std::string method, nlohmann::json params);
    // A request whose answer and failure do not matter.
    boost::asio::awaitable<void> requestIgnoringOutcome(Run run, State state, std::string method, nlohmann::json params);
    void failHandshake(const Run& run, const State& state, std::exception_ptr error);
    void forgetRequest(const State& state, std::int64_t id);
    void handleMessage(const Run& run, const State& state, const nlohmann::json& message);
    // Whether handling the message may wait on the disk: a file callback or a completed tool call.
    static bool mayWaitOnDisk(const nlohmann::json& message);
    // Handles the run's queued lines in order on the disk work pool. The first completion
    // has the thread lent, or goes without look-ups once its wait for one has lapsed.
    static void drainQueued(std::weak_ptr<CursorDriver> driver, std::weak_ptr<agents::AgentRun> run, State state,
                            LentThread lent = nullptr, bool waitLapsed = false);
    // Handles one queued line; false when the drain ends with it.
    bool drainLine(const Run& run, const State& state, std::string& line, LentThread& lent, bool& waitLapsed);
    // Queues the line behind the run's drain; false past the queued lines' weight.
    bool queueLineLocked(CursorRunState& state, std::string_view line) const;
    // Puts a line the drain took back at the front of the queue; false when the lines
    // that came meanwhile leave it no room, which ends the turn.
    bool putBackLocked(CursorRunState& state, std::string& line) const;
    // Queues the run's first line that may wait on the disk and posts the drain that handles it and every later one.
    void startDrain(const Run& run, const State& state, std::string_view line);
    // The next queued line; none once the queue is empty, which ends the drain.
    std::optional<std::string> nextQueuedLine(const State& state);
    // A file read waits while earlier answers wait unread: true when the line went
    // back to the front of the queue and the drain goes on once the agent has read them,
    // and when it would not fit under queuedLinesLimit again, which ends the turn.
    bool holdForUnreadAnswers(const Run& run, const State& state, std::string& line);
    static bool isFileRead(const nlohmann::json& message);
    void failQueueOverflow(const Run& run, const State& state);
    void resolveResponse(const State& state, const nlohmann::json& message);

    // Agent requests, file callbacks and turn events.
    void handleNotification(const Run& run, const State& state, const std::string& method, const nlohmann::json& params);
    void handlePermissionRequest(const Run& run, const State& state, const nlohmann::json& id, const nlohmann::json& params);
    void handleReadTextFile(const Run& run, const State& state, const nlohmann::json& id, const nlohmann::json& params);
    void handleWriteTextFile(const Run& run, const State& state, const nlohmann::json& id, const nlohmann::json& params);
    void handleAskQuestion(const Run& run, const State& state, const nlohmann::json& id, const nlohmann::json& params);
    // Answers the agent once the write (and its mirror row) has ended or passed its bound.
    static boost::asio::awaitable<void> writeTextFile(std::shared_ptr<CursorDriver> self, Run run, State state, nlohmann::json id,
                                                      std::string path, std::string content);
    // The write as a runner step, then the file's row in the mirror as another: a row that
    // fails or passes its bound is logged, the write standing.
    boost::asio::awaitable<void> writeFileForAgent(std::string root, std::string path, std::string content);
    static boost::asio::awaitable<bool> deliverPermissionDecision(std::weak_ptr<CursorDriver> driver, std::weak_ptr<agents::AgentRun> run,
                                                                  std::shared_ptr<const ApprovalContext> context, bool approved,
                                                                  std::string decision);
    bool applyPermissionDecision(const Run& run, const ApprovalContext& context, bool approved, const std::string& decision);
    void emitApprovalRequest(const Run& run, const ApprovalContext& context);
    void deliverQuestionAnswers(const Run& run, const std::string& requestId, const nlohmann::json& answers);
    bool sendMessage(const Run& run, const nlohmann::json& message);
    void emit(const Run& run, const nlohmann::json& event) const;
    void log(std::string_view level, std::string_view message, const nlohmann::ordered_json& metadata) const;
    // The run's state when the driver's entry for its turn is this very state.
    bool isCurrent(const Run& run, const State& state) const;
    std::optional<std::string> sessionIdOf(const State& state) const;

    // A store look-up thread for the turn's completion in line; none when the turn must wait
    // for one: the line then went back to the front of the queue, and the drain goes on once
    // a thread is lent to the turn or its wait has lapsed (or the turn has ended, at an
    // overflow as at holdForUnreadAnswers).
    LentThread lendStoreLookUpThread(const Run& run, const State& state, std::string& line);
    // The completion in hand found nothing in the store and waits for another try: it goes back
    // to the front of the queue and the drain goes on after CursorToolCalls::storeRetryPause, on
    // a timer, no thread held meanwhile (the look-up thread has gone back to the line).
    void pauseBeforeRetry(const Run& run, const State& state, std::string& line);
    // The pause ends now: the turn makes no more look-ups. Under the lock.
    static void endRetryPauseLocked(CursorRunState& state);
    // The turn makes no more look-ups: a completion of it waiting in line, or in its pause before
    // a retry, goes on at once, without one.
    void leaveStoreLookUpLine(const Run& run, const State& state);

    const Dependencies dependencies_;
    const std::shared_ptr<host::DiskWorkRunner> diskSteps_;
    // Shared with toolCalls_, whose hold timers may outlast the driver.
    const std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
    std::map<std::string, State> states_;
    const std::shared_ptr<CursorToolCalls> toolCalls_;
    const std::shared_ptr<CursorStoreLookUpLine> lookUpLine_;
};

}  // namespace tamzil::drivers
