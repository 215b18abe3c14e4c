// CursorToolCalls: tool-call starts held until their path is known, completions enriched from the agent's session store.
#include "Tamzil_Host/AgentDrivers/Cursor/CursorToolCalls.hpp"

#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <vector>

namespace tamzil::drivers {

using nlohmann::json;

namespace {

std::optional<std::string> cursorNonEmptyMember(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> cursorToolKind(const std::optional<json>& event) {
    if (!event) return std::nullopt;
    const auto found = event->find("kind");
    if (found == event->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The "path" of the first element of the array member that passes the test.
std::optional<std::string> cursorFirstPathIn(const json& event, const char* key, bool diffsOnly) {
    const auto list = event.find(key);
    if (list == event.end() || !list->is_array()) return std::nullopt;
    for (const auto& item : *list) {
        if (diffsOnly && !(item.is_object() && item.value("type", json()) == "diff")) continue;
        if (auto path = cursorNonEmptyMember(item, "path")) return path;
    }
    return std::nullopt;
}

std::optional<std::string> cursorToolPath(const json& event) {
    if (auto path = cursorFirstPathIn(event, "locations", false)) return path;
    if (const auto input = event.find("rawInput"); input != event.end())
        if (auto path = cursorNonEmptyMember(*input, "path")) return path;
    if (const auto output = event.find("rawOutput"); output != event.end())
        if (auto path = cursorNonEmptyMember(*output, "path")) return path;
    return cursorFirstPathIn(event, "content", true);
}

json cursorWithLocationPath(json event, const std::string& path) {
    if (path.empty() || cursorFirstPathIn(event, "locations", false)) return event;
    event["locations"] = json::array({{{"path", path}}});
    return event;
}

bool cursorIsFileToolKind(const std::optional<std::string>& kind) {
    return kind == "read" || kind == "edit" || kind == "delete";
}

bool cursorHasNonEmptyContent(const json& event) {
    const auto content = event.find("content");
    return content != event.end() && content->is_array() && !content->empty();
}

bool cursorHasToolOutput(const json& event) { return event.contains("rawOutput") || cursorHasNonEmptyContent(event); }

bool cursorHasTextOutput(const json& event) {
    if (cursorHasNonEmptyContent(event)) return true;
    const auto output = event.find("rawOutput");
    if (output == event.end() || !output->is_object()) return false;
    for (const char* key : {"text", "content", "result", "output"})
        if (cursorNonEmptyMember(*output, key)) return true;
    return false;
}

bool cursorWantsStoredResultText(const std::optional<std::string>& kind) {
    return !kind || !(*kind == "edit" || *kind == "delete" || *kind == "read" || *kind == "execute");
}

// rawOutput (the object there, else a new one) with the member set, unless keepNonEmpty finds one already.
void cursorSetOutputMember(json& event, const char* key, const std::string& value, bool keepNonEmpty) {
    const auto output = event.find("rawOutput");
    if (output == event.end() || !output->is_object()) event["rawOutput"] = json::object();
    json& rawOutput = event["rawOutput"];
    if (keepNonEmpty && cursorNonEmptyMember(rawOutput, key)) return;
    rawOutput[key] = value;
}

// The start as it is held: its text, or nothing when it cannot be written as text.
std::optional<std::string> cursorHeldText(const json& event) {
    try {
        return event.dump();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// The held start again as an event; a text the driver wrote always parses.
json cursorHeldEvent(const std::string& text) { return json::parse(text, nullptr, false); }

// The update of a session/update notification, when it is an object.
const json* cursorUpdateOf(const json& message) {
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return nullptr;
    const auto update = params->find("update");
    return update != params->end() && update->is_object() ? &*update : nullptr;
}

}  // namespace

void emitCursorEvent(const std::shared_ptr<agents::AgentRun>& run, const json& event) {
    std::string payload;
    try {
        payload = event.dump();
    } catch (const json::exception&) {
        return;
    }
    if (run->engine()) run->emitEvent(std::move(payload));
}

std::shared_ptr<CursorToolCalls> CursorToolCalls::make(std::shared_ptr<std::mutex> lock, std::filesystem::path home, std::size_t openWeight,
                                                       std::shared_ptr<host::RemoteLogger> logger) {
    return std::shared_ptr<CursorToolCalls>(new CursorToolCalls(std::move(lock), std::move(home), openWeight, std::move(logger)));
}

std::optional<json> CursorToolCalls::begin(const Run& run, const State& state, const std::string& toolCallId, json event) {
    std::optional<CursorToolCallStart> shownBefore;
    {
        std::lock_guard guard(*lock_);
        if (!hasRoomLocked(*state, toolCallId, 0)) return shownUnrememberedLocked(*state, std::move(event));
        shownBefore = state->toolCalls.shown(toolCallId);
    }
    const auto kind = cursorToolKind(event);
    auto path = cursorToolPath(event);
    // A call the phone has seen start keeps the path it was shown with.
    if (!path && shownBefore) path = shownBefore->path;
    if (!path && cursorIsFileToolKind(kind)) path = takeRecentPath(state);
    if (path && !path->empty()) {
        const std::size_t weight = CursorOpenToolCalls::weightOf(toolCallId, CursorToolCallStart{kind, path});
        std::lock_guard guard(*lock_);
        if (!hasRoomLocked(*state, toolCallId, weight)) return shownUnrememberedLocked(*state, std::move(event));
        state->toolCalls.show(toolCallId, CursorToolCallStart{kind, path});
        return cursorWithLocationPath(std::move(event), *path);
    }
    // Its start shown once, a call is never held again: a held start's end may be dropped,
    // and the phone would have seen the call start and never end.
    if (shownBefore) {
        std::lock_guard guard(*lock_);
        rememberShownLocked(*state, toolCallId, event);
        return event;
    }
    auto text = cursorHeldText(event);
    if (!text) return event;
    CursorHeldToolCall held{std::move(*text), kind, nullptr};
    if (cursorIsFileToolKind(kind)) {
        std::lock_guard guard(*lock_);
        if (!hasRoomLocked(*state, toolCallId, CursorOpenToolCalls::weightOf(toolCallId, held))) return shownUnrememberedLocked(*state, std::move(event));
        state->toolCalls.hold(toolCallId, std::move(held));
        return std::nullopt;
    }
    const auto engine = run->engine();
    if (!engine) return std::nullopt;
    auto timer = std::make_shared<platform::Timer>(engine->services().mainExecutor, "cursor tool-call hold", holdDelay);
    held.timer = timer;
    std::lock_guard guard(*lock_);
    if (!hasRoomLocked(*state, toolCallId, CursorOpenToolCalls::weightOf(toolCallId, held))) return shownUnrememberedLocked(*state, std::move(event));
    state->toolCalls.hold(toolCallId, std::move(held));
    timer->async_wait([timer, toolCalls = weak_from_this(), weakRun = std::weak_ptr<agents::AgentRun>(run),
                       weakState = std::weak_ptr<CursorRunState>(state), toolCallId](const boost::system::error_code& error) {
        if (!error) holdTimerFired(toolCalls, weakRun, weakState, toolCallId);
    });
    return std::nullopt;
}

void CursorToolCalls::holdTimerFired(std::weak_ptr<CursorToolCalls> toolCalls, std::weak_ptr<agents::AgentRun> run,
                                     std::weak_ptr<CursorRunState> state, const std::string& toolCallId) {
    const auto self = toolCalls.lock();
    const auto liveRun = run.lock();
    const auto liveState = state.lock();
    if (!self || !liveRun || !liveState) return;
    {
        std::lock_guard guard(*self->lock_);
        if (liveState->finished) return;
    }
    if (const auto released = self->flushHeld(liveState, toolCallId, "")) emitCursorEvent(liveRun, *released);
}

bool CursorToolCalls::hasRoomLocked(const CursorRunState& state, const std::string& toolCallId, std::size_t weight) const {
    if (!state.toolCalls.knows(toolCallId) && state.toolCalls.count() >= openToolCallLimit) return false;
    return state.toolCalls.weightWith(toolCallId, weight) <= openWeight_;
}

void CursorToolCalls::rememberShownLocked(CursorRunState& state, const std::string& toolCallId, const json& start) const {
    CursorToolCallStart shown{cursorToolKind(start), cursorToolPath(start)};
    // Past the bounds the call is forgotten: its end goes as the agent sends it.
    if (hasRoomLocked(state, toolCallId, CursorOpenToolCalls::weightOf(toolCallId, shown)))
        state.toolCalls.show(toolCallId, std::move(shown));
    else
        state.toolCalls.noteShownUnremembered();
}

json CursorToolCalls::shownUnrememberedLocked(CursorRunState& state, json start) const {
    state.toolCalls.noteShownUnremembered();
    return start;
}

bool CursorToolCalls::mayDropUnshownEnd(const State& state, const std::string& toolCallId) const {
    std::lock_guard guard(*lock_);
    return state->toolCalls.isHeld(toolCallId) && !state->toolCalls.mayHaveShown(toolCallId);
}

std::optional<CursorToolCallStart> CursorToolCalls::startOf(const State& state, const std::string& toolCallId) const {
    std::lock_guard guard(*lock_);
    return state->toolCalls.start(toolCallId);
}

std::optional<json> CursorToolCalls::takeHeld(const State& state, const std::string& toolCallId) {
    std::optional<CursorHeldToolCall> held;
    {
        std::lock_guard guard(*lock_);
        held = state->toolCalls.takeHeld(toolCallId);
    }
    if (!held) return std::nullopt;
    return cursorHeldEvent(held->payload);
}

std::optional<json> CursorToolCalls::flushHeld(const State& state, const std::string& toolCallId, const std::string& path) {
    auto held = takeHeld(state, toolCallId);
    if (!held) return std::nullopt;
    json released = path.empty() ? std::move(*held) : cursorWithLocationPath(std::move(*held), path);
    std::lock_guard guard(*lock_);
    rememberShownLocked(*state, toolCallId, released);
    return released;
}

std::optional<json> CursorToolCalls::flushHeldRead(const State& state, const std::string& toolCallId, const std::string& path) {
    auto held = takeHeld(state, toolCallId);
    if (!held) return std::nullopt;
    (*held)["rawInput"] = json{{"files", json::array({{{"path", path}}})}};
    std::lock_guard guard(*lock_);
    rememberShownLocked(*state, toolCallId, *held);
    return held;
}

void CursorToolCalls::discardHeld(const State& state, const std::string& toolCallId) {
    std::lock_guard guard(*lock_);
    state->toolCalls.takeHeld(toolCallId);
}

void CursorToolCalls::forgetStart(const State& state, const std::string& toolCallId) {
    std::lock_guard guard(*lock_);
    state->toolCalls.forgetShown(toolCallId);
}

void CursorToolCalls::noteRecentPath(const State& state, const std::string& path) {
    std::lock_guard guard(*lock_);
    state->recentFileToolPath = std::make_pair(path, CursorRunState::Clock::now());
}

std::optional<std::string> CursorToolCalls::takeRecentPath(const State& state) {
    std::lock_guard guard(*lock_);
    auto noted = std::move(state->recentFileToolPath);
    state->recentFileToolPath.reset();
    if (!noted || CursorRunState::Clock::now() - noted->second > recentPathLifetime) return std::nullopt;
    return std::move(noted->first);
}

void CursorToolCalls::fileCallback(const Run& run, const State& state, const std::string& path) {
    std::vector<std::string> held;
    {
        std::lock_guard guard(*lock_);
        held = state->toolCalls.heldIds();
    }
    for (const auto& toolCallId : held)
        if (const auto released = flushHeld(state, toolCallId, path)) emitCursorEvent(run, *released);
    if (held.empty() && !path.empty()) noteRecentPath(state, path);
}

void CursorToolCalls::update(const Run& run, const State& state, const std::string& toolCallId, json event, const std::string& sessionId) {
    const auto status = cursorNonEmptyMember(event, "status");
    if (status != "completed" && status != "failed") return emitCursorEvent(run, event);
    if (status == "completed") {
        const auto start = startOf(state, toolCallId);
        if (!finishCompleted(run, state, toolCallId, event, start, sessionId)) return;
    }
    finish(run, state, toolCallId, std::move(event));
}

// A look-up waits up to its limit, and a completed call may try storeLookUpTries times: a
// turn that completes calls by the thousand behind a locked store would hold its later lines,
// its end and a pool thread for days. So each turn has a budget of look-ups, and none is made
// for an agent that has ended, a turn cancelled or let go, after a look-up past its time limit
// or a run of busy answers, or while a long queue waits behind the line. A completion's
// look-ups also need one of the few threads the driver lends to them (CursorStoreLookUpLine),
// and a try that found nothing gives it back for the pause before the next.
CursorToolCalls::StoreLookUp CursorToolCalls::storeLookUpFor(const std::optional<CursorToolCallStart>& start, const json& completion,
                                                             const std::string& sessionId) {
    if (!start || sessionId.empty()) return StoreLookUp::none;
    if (start->kind == "edit") return StoreLookUp::fileChange;
    if (start->kind == "read") return StoreLookUp::editedPath;
    if (cursorWantsStoredResultText(start->kind) && !cursorHasTextOutput(completion)) return StoreLookUp::resultText;
    return StoreLookUp::none;
}

bool CursorToolCalls::turnMayLookUpLocked(const CursorRunState& state) {
    return !state.agentEnded && !state.cancelled && !state.finished && state.storeLookUpsLeft != 0 &&
           state.queuedLines.size() <= lookUpQueueLimit;
}

bool CursorToolCalls::wantsStoreLookUp(const State& state, const json& message) const {
    const json* update = cursorUpdateOf(message);
    if (!update || update->value("sessionUpdate", json()) != "tool_call_update" || update->value("status", json()) != "completed")
        return false;
    const auto toolCallId = cursorNonEmptyMember(*update, "toolCallId");
    if (!toolCallId) return false;
    std::optional<CursorToolCallStart> start;
    std::string sessionId;
    {
        std::lock_guard guard(*lock_);
        if (!turnMayLookUpLocked(*state)) return false;
        start = state->toolCalls.start(*toolCallId);
        sessionId = state->sessionId.value_or("");
    }
    return storeLookUpFor(start, *update, sessionId) != StoreLookUp::none;
}

bool CursorToolCalls::takeStoreLookUp(const State& state) const {
    std::lock_guard guard(*lock_);
    if (!state->holdsStoreLookUpThread || !turnMayLookUpLocked(*state)) return false;
    --state->storeLookUpsLeft;
    ++state->storeLookUpTries;
    return true;
}

bool CursorToolCalls::answered(const Run& run, const State& state, const CursorLookUpControl& control) const {
    // A look-up its turn stopped says nothing of the store.
    if (control.answer == CursorStoreAnswer::stopped) return false;
    {
        std::lock_guard guard(*lock_);
        if (control.answer == CursorStoreAnswer::answered) {
            state->storeBusyAnswers = 0;
            return true;
        }
        // The agent writing its store keeps it locked for a while: one busy answer leaves this
        // completion without what the store holds, and the turn's later ones still look.
        if (control.answer == CursorStoreAnswer::busy && ++state->storeBusyAnswers < storeBusyAnswerLimit) return false;
        state->storeLookUpsLeft = 0;
    }
    const char* message = control.answer == CursorStoreAnswer::busy
                              ? "cursor session store stayed busy: the turn makes no more look-ups"
                              : "cursor session store did not answer in time: the turn makes no more look-ups";
    (logger_ ? *logger_ : host::RemoteLogger::shared()).log("warning", "agent", message, {{"turnId", run->turnId()}});
    return false;
}

CursorToolCalls::LookUpOutcome CursorToolCalls::afterFindingNothing(const State& state, const CursorLookUpControl& control) const {
    std::lock_guard guard(*lock_);
    if (!control.storeOpened || state->storeLookUpTries >= storeLookUpTries || !turnMayLookUpLocked(*state)) return LookUpOutcome::known;
    state->storeLookUpRetryAsked = true;
    return LookUpOutcome::tryAgain;
}

bool CursorToolCalls::finishCompleted(const Run& run, const State& state, const std::string& toolCallId, json& event,
                                      const std::optional<CursorToolCallStart>& start, const std::string& sessionId) {
    const auto kind = start ? start->kind : std::nullopt;
    LookUpOutcome outcome = LookUpOutcome::known;
    switch (storeLookUpFor(start, event, sessionId)) {
        case StoreLookUp::none: break;
        case StoreLookUp::fileChange:
            if (auto edit = storedFileChange(run, state, sessionId, toolCallId, outcome)) event["hostEdit"] = std::move(*edit);
            break;
        case StoreLookUp::editedPath:
            if (const auto path = storedEditedPath(run, state, sessionId, toolCallId, outcome))
                if (const auto released = flushHeldRead(state, toolCallId, *path)) {
                    emitCursorEvent(run, *released);
                    forgetStart(state, toolCallId);
                    emitCursorEvent(run, event);
                    return false;
                }
            break;
        case StoreLookUp::resultText:
            if (const auto text = storedToolResultText(run, state, sessionId, toolCallId, outcome)) {
                cursorSetOutputMember(event, "text", *text, false);
                cursorSetOutputMember(event, "status", "success", true);
            }
            break;
    }
    // Nothing has gone out of it yet: the drain handles it again after the pause.
    if (outcome == LookUpOutcome::tryAgain) return false;
    // A completion without output is dropped only while its start was never shown and the
    // store's answer is known: a start the phone has seen always gets its end, and a call
    // the store might have named is shown with its end.
    const bool hasOutput = cursorHasToolOutput(event) || event.contains("hostEdit");
    if (start && !hasOutput && cursorIsFileToolKind(kind) && outcome == LookUpOutcome::known && mayDropUnshownEnd(state, toolCallId)) {
        discardHeld(state, toolCallId);
        forgetStart(state, toolCallId);
        return false;
    }
    return true;
}

void CursorToolCalls::finish(const Run& run, const State& state, const std::string& toolCallId, json event) {
    const auto start = startOf(state, toolCallId);
    auto path = cursorToolPath(event);
    if (!path && start) path = start->path;
    if (path && start && start->kind == "read" && !cursorNonEmptyMember(event.value("rawOutput", json()), "path"))
        cursorSetOutputMember(event, "path", *path, false);
    if (const auto released = flushHeld(state, toolCallId, path.value_or(""))) emitCursorEvent(run, *released);
    forgetStart(state, toolCallId);
    emitCursorEvent(run, event);
}

std::optional<json> CursorToolCalls::storedFileChange(const Run& run, const State& state, const std::string& sessionId,
                                                      const std::string& toolCallId, LookUpOutcome& outcome) {
    if (!takeStoreLookUp(state)) {
        outcome = LookUpOutcome::unknown;
        return std::nullopt;
    }
    CursorLookUpControl control{&state->lookUpsStopped};
    auto change = enrichment_.fileChangeInput(sessionId, toolCallId, &control);
    if (!answered(run, state, control)) outcome = LookUpOutcome::unknown;
    return change;
}

std::optional<std::string> CursorToolCalls::storedToolResultText(const Run& run, const State& state, const std::string& sessionId,
                                                                 const std::string& toolCallId, LookUpOutcome& outcome) {
    if (!takeStoreLookUp(state)) {
        outcome = LookUpOutcome::unknown;
        return std::nullopt;
    }
    CursorLookUpControl control{&state->lookUpsStopped};
    if (const auto store = enrichment_.storePath(sessionId, toolCallId))
        if (auto text = CursorEditEnrichment::toolResultText(*store, toolCallId, CursorEditEnrichment::storeLookupLimit,
                                                             CursorEditEnrichment::storeRowLimit, &control))
            return text;
    outcome = answered(run, state, control) ? afterFindingNothing(state, control) : LookUpOutcome::unknown;
    return std::nullopt;
}

std::optional<std::string> CursorToolCalls::storedEditedPath(const Run& run, const State& state, const std::string& sessionId,
                                                             const std::string& toolCallId, LookUpOutcome& outcome) {
    if (!takeStoreLookUp(state)) {
        outcome = LookUpOutcome::unknown;
        return std::nullopt;
    }
    CursorLookUpControl control{&state->lookUpsStopped};
    if (auto path = enrichment_.editedPath(sessionId, toolCallId, &control)) return path;
    outcome = answered(run, state, control) ? afterFindingNothing(state, control) : LookUpOutcome::unknown;
    return std::nullopt;
}

}  // namespace tamzil::drivers
