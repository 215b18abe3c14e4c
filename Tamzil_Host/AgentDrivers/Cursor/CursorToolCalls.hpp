// The tool calls of Cursor turns: starts held until their path is known, completions enriched from the agent's session store.
#pragma once

#include "Tamzil_Host/AgentDrivers/Cursor/CursorEditEnrichment.hpp"
#include "Tamzil_Host/AgentDrivers/Cursor/CursorRunState.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::agents {
class AgentRun;
}

namespace tamzil::host {
class RemoteLogger;
}

namespace tamzil::drivers {

// The event to the turn's phone, when it can be written as text and the turn has its engine.
void emitCursorEvent(const std::shared_ptr<agents::AgentRun>& run, const nlohmann::json& event);

// Keeps each turn's open tool calls (CursorRunState::toolCalls) and makes its completions'
// store look-ups. Knows the driver's one lock, which guards every run state, and takes it
// only for a state's fields, never across an emission, a timer or a look-up; it knows
// nothing else of the driver and never calls it. A turn's look-ups are made only while the
// drain handles the completion on a look-up thread lent to the turn (holdsStoreLookUpThread).
// A completion whose result the store does not hold yet is not handled further: it asks the
// drain for another try after storeRetryPause (storeLookUpRetryAsked), and the drain gives
// the thread back meanwhile.
class CursorToolCalls : public std::enable_shared_from_this<CursorToolCalls> {
public:
    using Run = std::shared_ptr<agents::AgentRun>;
    using State = std::shared_ptr<CursorRunState>;

    // Tool calls a turn keeps open (started, not yet ended).
    static constexpr std::size_t openToolCallLimit = 1024;
    // A completion handled while more lines than this wait behind it goes without store look-ups.
    static constexpr std::size_t lookUpQueueLimit = 512;
    static constexpr std::chrono::milliseconds holdDelay{150};
    static constexpr std::chrono::milliseconds recentPathLifetime{750};
    // Tries of a completion's look-up whose result the store does not hold yet, and the pause between two.
    static constexpr int storeLookUpTries = 3;
    static constexpr std::chrono::milliseconds storeRetryPause{50};
    // Busy answers in a row (the store locked past the busy wait) that end the turn's look-ups;
    // one look-up past its time limit ends them at once.
    static constexpr std::size_t storeBusyAnswerLimit = 3;

    // The look-up one completion makes, by the kind of its call's start.
    enum class StoreLookUp { none, fileChange, editedPath, resultText };

    // `openWeight`: what a turn's open tool calls may weigh (CursorOpenToolCalls::weight). `logger`: RemoteLogger::shared() when null.
    static std::shared_ptr<CursorToolCalls> make(std::shared_ptr<std::mutex> lock, std::filesystem::path home, std::size_t openWeight,
                                                 std::shared_ptr<host::RemoteLogger> logger);

    // A start: what goes to the phone now; nothing while it is held for its path.
    std::optional<nlohmann::json> begin(const Run& run, const State& state, const std::string& toolCallId, nlohmann::json event);
    // An update: goes to the phone, a completion with what the store adds, after the held start it ends.
    void update(const Run& run, const State& state, const std::string& toolCallId, nlohmann::json event, const std::string& sessionId);
    // The agent reads or writes the path: held starts are shown with it, else it is noted for the next start.
    void fileCallback(const Run& run, const State& state, const std::string& path);

    // Whether the message is a completion that would look its call up in the store, so that
    // its handling needs a look-up thread. Takes the lock.
    bool wantsStoreLookUp(const State& state, const nlohmann::json& message) const;

private:
    CursorToolCalls(std::shared_ptr<std::mutex> lock, std::filesystem::path home, std::size_t openWeight,
                    std::shared_ptr<host::RemoteLogger> logger)
        : lock_(std::move(lock)), enrichment_(std::move(home)), openWeight_(openWeight), logger_(std::move(logger)) {}

    // The one rule of which look-up a completion makes: none without its start or a session.
    static StoreLookUp storeLookUpFor(const std::optional<CursorToolCallStart>& start, const nlohmann::json& completion,
                                      const std::string& sessionId);
    // Whether the turn may make look-ups at all: it has not ended, been cancelled or spent
    // its look-ups, and no more than lookUpQueueLimit lines wait.
    static bool turnMayLookUpLocked(const CursorRunState& state);
    // What a completion's look-ups learnt of the store: what it holds (known), nothing (unknown: the
    // look-up could not be made or found the store unanswering), or that the completion waits for another try.
    enum class LookUpOutcome { known, unknown, tryAgain };

    // Takes one of the turn's look-ups, a try of the completion's: false unless the turn may and holds a look-up thread.
    bool takeStoreLookUp(const State& state) const;
    // Whether the look-up's store answered; a look-up past its time limit ends the turn's
    // look-ups, and so do storeBusyAnswerLimit busy answers in a row.
    bool answered(const Run& run, const State& state, const CursorLookUpControl& control) const;
    // After a try that found nothing in the store: tryAgain, asked of the drain, while the completion
    // has tries left and the turn may look up; else known. No store at all is not waited for.
    LookUpOutcome afterFindingNothing(const State& state, const CursorLookUpControl& control) const;

    // False when the completion went out with its start already (a read whose path the store named),
    // was dropped, or waits for another try of its look-up.
    bool finishCompleted(const Run& run, const State& state, const std::string& toolCallId, nlohmann::json& event,
                         const std::optional<CursorToolCallStart>& start, const std::string& sessionId);
    void finish(const Run& run, const State& state, const std::string& toolCallId, nlohmann::json event);
    static void holdTimerFired(std::weak_ptr<CursorToolCalls> toolCalls, std::weak_ptr<agents::AgentRun> run,
                               std::weak_ptr<CursorRunState> state, const std::string& toolCallId);
    // Whether the turn may remember one more open tool call of that weight (one it knows already is replaced).
    bool hasRoomLocked(const CursorRunState& state, const std::string& toolCallId, std::size_t weight) const;
    // Remembers what the end of a shown start needs, within the turn's bounds.
    void rememberShownLocked(CursorRunState& state, const std::string& toolCallId, const nlohmann::json& start) const;
    // A start that goes out unremembered, past the bounds, noted so that no end is dropped from then on.
    nlohmann::json shownUnrememberedLocked(CursorRunState& state, nlohmann::json start) const;
    // Whether a completion without output may be dropped: its start is held and the phone cannot have seen it.
    bool mayDropUnshownEnd(const State& state, const std::string& toolCallId) const;
    std::optional<CursorToolCallStart> startOf(const State& state, const std::string& toolCallId) const;
    std::optional<nlohmann::json> takeHeld(const State& state, const std::string& toolCallId);
    std::optional<nlohmann::json> flushHeld(const State& state, const std::string& toolCallId, const std::string& path);
    std::optional<nlohmann::json> flushHeldRead(const State& state, const std::string& toolCallId, const std::string& path);
    void discardHeld(const State& state, const std::string& toolCallId);
    void forgetStart(const State& state, const std::string& toolCallId);
    void noteRecentPath(const State& state, const std::string& path);
    std::optional<std::string> takeRecentPath(const State& state);

    // Each makes one try and says in `outcome` what it learnt; only the last two ask for another.
    std::optional<nlohmann::json> storedFileChange(const Run& run, const State& state, const std::string& sessionId,
                                                   const std::string& toolCallId, LookUpOutcome& outcome);
    std::optional<std::string> storedToolResultText(const Run& run, const State& state, const std::string& sessionId,
                                                    const std::string& toolCallId, LookUpOutcome& outcome);
    std::optional<std::string> storedEditedPath(const Run& run, const State& state, const std::string& sessionId,
                                                const std::string& toolCallId, LookUpOutcome& outcome);

    const std::shared_ptr<std::mutex> lock_;
    const CursorEditEnrichment enrichment_;
    const std::size_t openWeight_;
    const std::shared_ptr<host::RemoteLogger> logger_;
};

}  // namespace tamzil::drivers
