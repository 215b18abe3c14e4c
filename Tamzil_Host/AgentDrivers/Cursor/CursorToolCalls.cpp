// CursorDriver: tool-call starts held until their path is known, completions enriched from the agent's session store.
#include "Tamzil_Host/AgentDrivers/Cursor/CursorDriver.hpp"

#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"

#include <thread>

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

}  // namespace

// One of the disk work pool's threads for store look-ups, while it is held; none when all are taken.
class CursorDriver::StoreLookUpThread {
public:
    explicit StoreLookUpThread(CursorDriver& driver) : driver_(driver) {
        std::lock_guard guard(driver_.lock_);
        taken_ = driver_.storeLookUpsRunning_ < driver_.dependencies_.storeLookUpsAtOnce;
        if (taken_) ++driver_.storeLookUpsRunning_;
    }
    ~StoreLookUpThread() {
        if (!taken_) return;
        std::lock_guard guard(driver_.lock_);
        --driver_.storeLookUpsRunning_;
    }
    StoreLookUpThread(const StoreLookUpThread&) = delete;
    StoreLookUpThread& operator=(const StoreLookUpThread&) = delete;
    bool taken() const { return taken_; }

private:
    CursorDriver& driver_;
    bool taken_ = false;
};

std::optional<json> CursorDriver::beginToolCall(const Run& run, const State& state, const std::string& toolCallId, json event) {
    if (!hasRoomForToolCall(state, toolCallId)) return event;
    const auto kind = cursorToolKind(event);
    auto path = cursorToolPath(event);
    if (!path && cursorIsFileToolKind(kind)) path = takeRecentFileToolPath(state);
    if (path && !path->empty()) {
        event = cursorWithLocationPath(std::move(event), *path);
        std::lock_guard guard(lock_);
        state->toolStartPayloads[toolCallId] = event;
        return event;
    }
    if (cursorIsFileToolKind(kind)) {
        std::lock_guard guard(lock_);
        state->pendingToolCalls[toolCallId] = CursorPendingToolCall{std::move(event), nullptr};
        return std::nullopt;
    }
    holdWithTimer(run, state, toolCallId, std::move(event));
    return std::nullopt;
}

void CursorDriver::holdWithTimer(const Run& run, const State& state, const std::string& toolCallId, json event) {
    const auto engine = run->engine();
    if (!engine) return;
    auto timer = std::make_shared<platform::Timer>(engine->services().mainExecutor, "cursor tool-call hold", holdDelay);
    std::lock_guard guard(lock_);
    state->pendingToolCalls[toolCallId] = CursorPendingToolCall{std::move(event), timer};
    timer->async_wait([timer, driver = weak_from_this(), weakRun = std::weak_ptr<agents::AgentRun>(run),
                       weakState = std::weak_ptr<CursorRunState>(state), toolCallId](const boost::system::error_code& error) {
        if (!error) holdTimerFired(driver, weakRun, weakState, toolCallId);
    });
}

void CursorDriver::holdTimerFired(std::weak_ptr<CursorDriver> driver, std::weak_ptr<agents::AgentRun> run,
                                  std::weak_ptr<CursorRunState> state, const std::string& toolCallId) {
    const auto self = driver.lock();
    const auto liveRun = run.lock();
    const auto liveState = state.lock();
    if (!self || !liveRun || !liveState || !self->isCurrent(liveRun, liveState)) return;
    if (const auto released = self->flushHeldToolCall(liveState, toolCallId, "")) self->emit(liveRun, *released);
}

bool CursorDriver::hasRoomForToolCall(const State& state, const std::string& toolCallId) const {
    std::lock_guard guard(lock_);
    if (state->toolStartPayloads.count(toolCallId) != 0 || state->pendingToolCalls.count(toolCallId) != 0) return true;
    return state->toolStartPayloads.size() + state->pendingToolCalls.size() < openToolCallLimit;
}

std::size_t CursorDriver::openToolCalls(const std::string& turnId) const {
    std::lock_guard guard(lock_);
    const auto found = states_.find(turnId);
    return found == states_.end() ? 0 : found->second->toolStartPayloads.size() + found->second->pendingToolCalls.size();
}

std::optional<json> CursorDriver::startPayload(const State& state, const std::string& toolCallId) const {
    std::lock_guard guard(lock_);
    if (const auto found = state->toolStartPayloads.find(toolCallId); found != state->toolStartPayloads.end()) return found->second;
    if (const auto found = state->pendingToolCalls.find(toolCallId); found != state->pendingToolCalls.end()) return found->second.payload;
    return std::nullopt;
}

std::optional<json> CursorDriver::takeHeldToolCall(const State& state, const std::string& toolCallId) {
    std::lock_guard guard(lock_);
    const auto found = state->pendingToolCalls.find(toolCallId);
    if (found == state->pendingToolCalls.end()) return std::nullopt;
    if (found->second.timer) found->second.timer->cancel();
    json payload = std::move(found->second.payload);
    state->pendingToolCalls.erase(found);
    return payload;
}

bool CursorDriver::isHeld(const State& state, const std::string& toolCallId) const {
    std::lock_guard guard(lock_);
    return state->pendingToolCalls.count(toolCallId) != 0;
}

std::optional<json> CursorDriver::flushHeldToolCall(const State& state, const std::string& toolCallId, const std::string& path) {
    auto held = takeHeldToolCall(state, toolCallId);
    if (!held) return std::nullopt;
    json released = path.empty() ? std::move(*held) : cursorWithLocationPath(std::move(*held), path);
    std::lock_guard guard(lock_);
    state->toolStartPayloads[toolCallId] = released;
    return released;
}

std::optional<json> CursorDriver::flushHeldReadToolCall(const State& state, const std::string& toolCallId, const std::string& path) {
    auto held = takeHeldToolCall(state, toolCallId);
    if (!held) return std::nullopt;
    (*held)["rawInput"] = json{{"files", json::array({{{"path", path}}})}};
    std::lock_guard guard(lock_);
    state->toolStartPayloads[toolCallId] = *held;
    return held;
}

void CursorDriver::discardHeldToolCall(const State& state, const std::string& toolCallId) { takeHeldToolCall(state, toolCallId); }

void CursorDriver::forgetToolStart(const State& state, const std::string& toolCallId) {
    std::lock_guard guard(lock_);
    state->toolStartPayloads.erase(toolCallId);
}

void CursorDriver::noteRecentFileToolPath(const State& state, const std::string& path) {
    std::lock_guard guard(lock_);
    state->recentFileToolPath = std::make_pair(path, CursorRunState::Clock::now());
}

std::optional<std::string> CursorDriver::takeRecentFileToolPath(const State& state) {
    std::lock_guard guard(lock_);
    auto noted = std::move(state->recentFileToolPath);
    state->recentFileToolPath.reset();
    if (!noted || CursorRunState::Clock::now() - noted->second > recentPathLifetime) return std::nullopt;
    return std::move(noted->first);
}

void CursorDriver::fileCallback(const Run& run, const State& state, const std::string& path) {
    std::vector<std::string> held;
    {
        std::lock_guard guard(lock_);
        for (const auto& [toolCallId, pending] : state->pendingToolCalls) held.push_back(toolCallId);
    }
    for (const auto& toolCallId : held)
        if (const auto released = flushHeldToolCall(state, toolCallId, path)) emit(run, *released);
    if (held.empty() && !path.empty()) noteRecentFileToolPath(state, path);
}

void CursorDriver::completeToolCall(const Run& run, const State& state, const std::string& toolCallId, json event,
                                    const std::string& sessionId) {
    const auto status = cursorNonEmptyMember(event, "status");
    if (status != "completed" && status != "failed") return emit(run, event);
    if (status == "completed") {
        const auto start = startPayload(state, toolCallId);
        if (!finishCompletedToolCall(run, state, toolCallId, event, start.value_or(json()), sessionId)) return;
    }
    finishToolCall(run, state, toolCallId, std::move(event));
}

bool CursorDriver::finishCompletedToolCall(const Run& run, const State& state, const std::string& toolCallId, json& event,
                                           const json& start, const std::string& sessionId) {
    const bool hasStart = !start.is_null();
    const auto kind = hasStart ? cursorToolKind(start) : std::nullopt;
    if (kind == "edit" && !sessionId.empty())
        if (auto edit = storedFileChange(state, sessionId, toolCallId)) event["hostEdit"] = std::move(*edit);
    if (kind == "read" && !sessionId.empty())
        if (const auto path = storedEditedPath(state, sessionId, toolCallId))
            if (const auto released = flushHeldReadToolCall(state, toolCallId, *path)) {
                emit(run, *released);
                forgetToolStart(state, toolCallId);
                emit(run, event);
                return false;
            }
    const bool hasOutput = cursorHasToolOutput(event) || event.contains("hostEdit");
    if (!hasStart) return true;
    // A completion without output is dropped only while its start was never shown:
    // a start the phone has seen always gets its end.
    if (!hasOutput && cursorIsFileToolKind(kind) && isHeld(state, toolCallId)) {
        discardHeldToolCall(state, toolCallId);
        forgetToolStart(state, toolCallId);
        return false;
    }
    if (cursorWantsStoredResultText(kind) && !cursorHasTextOutput(event) && !sessionId.empty())
        if (const auto text = storedToolResultText(state, sessionId, toolCallId)) {
            cursorSetOutputMember(event, "text", *text, false);
            cursorSetOutputMember(event, "status", "success", true);
        }
    return true;
}

void CursorDriver::finishToolCall(const Run& run, const State& state, const std::string& toolCallId, json event) {
    const auto start = startPayload(state, toolCallId);
    auto path = cursorToolPath(event);
    if (!path && start) path = cursorToolPath(*start);
    if (path && cursorToolKind(start) == "read" && !cursorNonEmptyMember(event.value("rawOutput", json()), "path"))
        cursorSetOutputMember(event, "path", *path, false);
    if (const auto released = flushHeldToolCall(state, toolCallId, path.value_or(""))) emit(run, *released);
    forgetToolStart(state, toolCallId);
    emit(run, event);
}

// A look-up waits up to its limit, and a completed call may try three times: a turn that
// completes calls by the thousand behind a locked store would hold its later lines, its
// end and a pool thread for days. So each turn has a budget of look-ups, and none is made
// for an agent that has ended or while a long queue waits behind the line. Several turns
// looking up at once would hold every pool thread and stall every turn's file work, so a
// completion's look-ups also need one of the few threads the pool lends to them
// (StoreLookUpThread), held across its attempts and their pauses.
bool CursorDriver::takeStoreLookUp(const State& state) {
    std::lock_guard guard(lock_);
    if (state->agentEnded || state->storeLookUpsLeft == 0 || state->queuedLines.size() > lookUpQueueLimit) return false;
    --state->storeLookUpsLeft;
    return true;
}

std::optional<json> CursorDriver::storedFileChange(const State& state, const std::string& sessionId, const std::string& toolCallId) {
    const StoreLookUpThread thread(*this);
    if (!thread.taken() || !takeStoreLookUp(state)) return std::nullopt;
    return enrichment_.fileChangeInput(sessionId, toolCallId);
}

std::optional<std::string> CursorDriver::storedToolResultText(const State& state, const std::string& sessionId,
                                                              const std::string& toolCallId) {
    const StoreLookUpThread thread(*this);
    if (!thread.taken()) return std::nullopt;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (!takeStoreLookUp(state)) return std::nullopt;
        if (const auto store = enrichment_.storePath(sessionId, toolCallId))
            if (auto text = CursorEditEnrichment::toolResultText(*store, toolCallId)) return text;
        if (attempt < 3) std::this_thread::sleep_for(storeRetryPause);
    }
    return std::nullopt;
}

std::optional<std::string> CursorDriver::storedEditedPath(const State& state, const std::string& sessionId, const std::string& toolCallId) {
    const StoreLookUpThread thread(*this);
    if (!thread.taken()) return std::nullopt;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (!takeStoreLookUp(state)) return std::nullopt;
        if (auto path = enrichment_.editedPath(sessionId, toolCallId)) return path;
        if (attempt < 3) std::this_thread::sleep_for(storeRetryPause);
    }
    return std::nullopt;
}

}  // namespace tamzil::drivers
