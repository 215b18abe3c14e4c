// What the Cursor driver keeps for one running turn between two lines of the agent's output.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/AgentDrivers/Cursor/CursorOpenToolCalls.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tamzil::drivers {

// One of the agent's permission requests waiting for the phone.
struct CursorPendingApproval {
    nlohmann::json rpcId;  // as received: number or text
    // Option kind ("allow_once", "reject_always", ...) to the agent's optionId.
    std::map<std::string, std::string> optionsByKind;
};

// Identity matters: closures and requests compare the driver's entry for the
// turn with the state they captured. Every field is guarded by the driver's lock.
struct CursorRunState {
    // The clock of recentFileToolPath: the one the host's timers run on, which a test can hold.
    using Clock = platform::TimerClock;
    // Completes one of the host's requests: an error, else the result (JSON null without one).
    using Completion = std::function<void(std::exception_ptr error, nlohmann::json result)>;

    CursorRunState(std::optional<std::string> runtimeMode, std::string root) : runtimeMode(std::move(runtimeMode)), root(std::move(root)) {}

    const std::optional<std::string> runtimeMode;
    // The agent's working directory: the root of its file callbacks.
    const std::string root;

    std::int64_t nextRequestId = 1;
    std::map<std::int64_t, Completion> pendingRequests;
    std::map<std::string, CursorPendingApproval> pendingApprovals;  // by approvalId
    std::map<std::string, nlohmann::json> pendingUserInputs;        // requestId to the agent's request id
    std::optional<std::string> sessionId;
    // While a resumed session loads, the agent replays it: those updates are dropped.
    bool replaying = false;

    // Starts held, and starts emitted (or released) whose call has not ended yet.
    CursorOpenToolCalls toolCalls;
    // The path of the last file callback that found nothing held.
    std::optional<std::pair<std::string, Clock::time_point>> recentFileToolPath;

    // Lines waiting for the disk work pool, in the order they came: one that may
    // wait on the disk and every one after it while any is queued. Kept as the
    // agent printed them and parsed only when handled (a parsed document can
    // weigh many times its line); what waits weighs each line's bytes and its
    // fixed cost (CursorDriver::queuedLineCost). `draining` while a drain owns them.
    std::deque<std::string> queuedLines;
    std::size_t queuedWeight = 0;
    bool draining = false;
    // The judging of the agent's end, once its process has ended, while a drain still owns lines.
    std::function<void()> afterDrain;
    // The agent's process has ended: what it still printed is handled without store look-ups.
    bool agentEnded = false;
    // The phone has cancelled the turn: its completions go without store look-ups.
    bool cancelled = false;
    // The driver has let the turn go (its end, or a new start of its id): nothing of it is shown or looked up.
    bool finished = false;
    // Look-ups in the agent's session store the turn may still make; none after a store that did not answer in time.
    std::size_t storeLookUpsLeft = 0;
    // While the drain handles a completion on the store look-up thread lent to the turn.
    bool holdsStoreLookUpThread = false;
    // Busy answers of the turn's store in a row (CursorToolCalls::storeBusyAnswerLimit).
    std::size_t storeBusyAnswers = 0;
    // Tries made of the look-up of the completion the drain has in hand, and whether the last,
    // which found nothing in the store, asks for another after CursorToolCalls::storeRetryPause:
    // the completion then waits at the front of the queue, its look-up thread given back.
    int storeLookUpTries = 0;
    bool storeLookUpRetryAsked = false;
    // That pause: the drain goes on when it ends, or at once once the turn makes no more look-ups.
    std::shared_ptr<platform::Timer> storeRetryPause;
    // Set with cancelled and finished: a look-up in flight stops at its next step (one of an
    // agent that has ended goes on, its completion's own). Read by the look-up without the lock.
    std::atomic<bool> lookUpsStopped = false;
};

}  // namespace tamzil::drivers
