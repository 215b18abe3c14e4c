// CursorDriver: tool-call starts held until their path is known, completions enriched from the agent's session store.
#include "Tamzil_Host/AgentDrivers/Cursor/CursorDriver.hpp"

#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"

#include <boost/asio/post.hpp>

#include <thread>

namespace tamzil::drivers {

namespace asio = boost::asio;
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

// A store look-up thread lent to one turn for one completion; handed on as it goes.
class CursorDriver::StoreLookUpThread {
public:
    explicit StoreLookUpThread(std::shared_ptr<CursorDriver> driver) : driver_(std::move(driver)) {}
    ~StoreLookUpThread() { driver_->handOnStoreLookUpThread(); }
    StoreLookUpThread(const StoreLookUpThread&) = delete;
    StoreLookUpThread& operator=(const StoreLookUpThread&) = delete;

private:
    std::shared_ptr<CursorDriver> driver_;
};

std::optional<json> CursorDriver::beginToolCall(const Run& run, const State& state, const std::string& toolCallId, json event) {
    {
        std::lock_guard guard(lock_);
        if (!hasRoomForToolCallLocked(*state, toolCallId, 0)) return event;
    }
    const auto kind = cursorToolKind(event);
    auto path = cursorToolPath(event);
    if (!path && cursorIsFileToolKind(kind)) path = takeRecentFileToolPath(state);
    if (path && !path->empty()) {
        const std::size_t weight = CursorOpenToolCalls::weightOf(toolCallId, CursorToolCallStart{kind, path});
        std::lock_guard guard(lock_);
        if (!hasRoomForToolCallLocked(*state, toolCallId, weight)) return event;
        state->toolCalls.show(toolCallId, CursorToolCallStart{kind, path});
        return cursorWithLocationPath(std::move(event), *path);
    }
    auto text = cursorHeldText(event);
    if (!text) return event;
    CursorHeldToolCall held{std::move(*text), kind, nullptr};
    if (cursorIsFileToolKind(kind)) {
        std::lock_guard guard(lock_);
        if (!hasRoomForToolCallLocked(*state, toolCallId, CursorOpenToolCalls::weightOf(toolCallId, held))) return event;
        state->toolCalls.hold(toolCallId, std::move(held));
        return std::nullopt;
    }
    const auto engine = run->engine();
    if (!engine) return std::nullopt;
    auto timer = std::make_shared<platform::Timer>(engine->services().mainExecutor, "cursor tool-call hold", holdDelay);
    held.timer = timer;
    std::lock_guard guard(lock_);
    if (!hasRoomForToolCallLocked(*state, toolCallId, CursorOpenToolCalls::weightOf(toolCallId, held))) return event;
    state->toolCalls.hold(toolCallId, std::move(held));
    timer->async_wait([timer, driver = weak_from_this(), weakRun = std::weak_ptr<agents::AgentRun>(run),
                       weakState = std::weak_ptr<CursorRunState>(state), toolCallId](const boost::system::error_code& error) {
        if (!error) holdTimerFired(driver, weakRun, weakState, toolCallId);
    });
    return std::nullopt;
}

void CursorDriver::holdTimerFired(std::weak_ptr<CursorDriver> driver, std::weak_ptr<agents::AgentRun> run,
                                  std::weak_ptr<CursorRunState> state, const std::string& toolCallId) {
    const auto self = driver.lock();
    const auto liveRun = run.lock();
    const auto liveState = state.lock();
    if (!self || !liveRun || !liveState || !self->isCurrent(liveRun, liveState)) return;
    if (const auto released = self->flushHeldToolCall(liveState, toolCallId, "")) self->emit(liveRun, *released);
}

bool CursorDriver::hasRoomForToolCallLocked(const CursorRunState& state, const std::string& toolCallId, std::size_t weight) const {
    if (!state.toolCalls.knows(toolCallId) && state.toolCalls.count() >= openToolCallLimit) return false;
    return state.toolCalls.weightWith(toolCallId, weight) <= dependencies_.openToolCallWeight;
}

void CursorDriver::rememberShownLocked(CursorRunState& state, const std::string& toolCallId, const json& start) {
    CursorToolCallStart shown{cursorToolKind(start), cursorToolPath(start)};
    // Past the bounds the call is forgotten: its end goes as the agent sends it.
    if (hasRoomForToolCallLocked(state, toolCallId, CursorOpenToolCalls::weightOf(toolCallId, shown)))
        state.toolCalls.show(toolCallId, std::move(shown));
}

std::size_t CursorDriver::openToolCalls(const std::string& turnId) const {
    std::lock_guard guard(lock_);
    const auto found = states_.find(turnId);
    return found == states_.end() ? 0 : found->second->toolCalls.count();
}

std::size_t CursorDriver::openToolCallWeight(const std::string& turnId) const {
    std::lock_guard guard(lock_);
    const auto found = states_.find(turnId);
    return found == states_.end() ? 0 : found->second->toolCalls.weight();
}

std::optional<CursorToolCallStart> CursorDriver::startPayload(const State& state, const std::string& toolCallId) const {
    std::lock_guard guard(lock_);
    return state->toolCalls.start(toolCallId);
}

std::optional<json> CursorDriver::takeHeldToolCall(const State& state, const std::string& toolCallId) {
    std::optional<CursorHeldToolCall> held;
    {
        std::lock_guard guard(lock_);
        held = state->toolCalls.takeHeld(toolCallId);
    }
    if (!held) return std::nullopt;
    return cursorHeldEvent(held->payload);
}

bool CursorDriver::isHeld(const State& state, const std::string& toolCallId) const {
    std::lock_guard guard(lock_);
    return state->toolCalls.isHeld(toolCallId);
}

std::optional<json> CursorDriver::flushHeldToolCall(const State& state, const std::string& toolCallId, const std::string& path) {
    auto held = takeHeldToolCall(state, toolCallId);
    if (!held) return std::nullopt;
    json released = path.empty() ? std::move(*held) : cursorWithLocationPath(std::move(*held), path);
    std::lock_guard guard(lock_);
    rememberShownLocked(*state, toolCallId, released);
    return released;
}

std::optional<json> CursorDriver::flushHeldReadToolCall(const State& state, const std::string& toolCallId, const std::string& path) {
    auto held = takeHeldToolCall(state, toolCallId);
    if (!held) return std::nullopt;
    (*held)["rawInput"] = json{{"files", json::array({{{"path", path}}})}};
    std::lock_guard guard(lock_);
    rememberShownLocked(*state, toolCallId, *held);
    return held;
}

void CursorDriver::discardHeldToolCall(const State& state, const std::string& toolCallId) {
    std::lock_guard guard(lock_);
    state->toolCalls.takeHeld(toolCallId);
}

void CursorDriver::forgetToolStart(const State& state, const std::string& toolCallId) {
    std::lock_guard guard(lock_);
    state->toolCalls.forgetShown(toolCallId);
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
        held = state->toolCalls.heldIds();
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
        if (!finishCompletedToolCall(run, state, toolCallId, event, start, sessionId)) return;
    }
    finishToolCall(run, state, toolCallId, std::move(event));
}

bool CursorDriver::finishCompletedToolCall(const Run& run, const State& state, const std::string& toolCallId, json& event,
                                           const std::optional<CursorToolCallStart>& start, const std::string& sessionId) {
    const auto kind = start ? start->kind : std::nullopt;
    // A look-up this completion could not make leaves what the store holds unknown.
    bool lookUpMissed = false;
    if ((kind == "edit" || kind == "read") && !sessionId.empty()) {
        std::lock_guard guard(lock_);
        lookUpMissed = !mayLookUpLocked(*state);
    }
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
    if (!start) return true;
    // A completion without output is dropped only while its start was never shown and
    // the store was asked: a start the phone has seen always gets its end, and a call
    // the store might have named is shown with its end.
    if (!hasOutput && cursorIsFileToolKind(kind) && !lookUpMissed && isHeld(state, toolCallId)) {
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
    if (!path && start) path = start->path;
    if (path && start && start->kind == "read" && !cursorNonEmptyMember(event.value("rawOutput", json()), "path"))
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
// (StoreLookUpThread), held across its attempts and their pauses. A turn that finds them
// taken waits in line without a pool thread, and a thread goes back after one completion
// to the turn that has waited longest: a turn behind a locked store slows the others'
// completions by its own, never takes their enrichment.
bool CursorDriver::wantsStoreLookUp(const State& state, const json& message) const {
    const json* update = cursorUpdateOf(message);
    if (!update || update->value("sessionUpdate", json()) != "tool_call_update" || update->value("status", json()) != "completed")
        return false;
    const auto toolCallId = cursorNonEmptyMember(*update, "toolCallId");
    if (!toolCallId) return false;
    std::optional<CursorToolCallStart> start;
    {
        std::lock_guard guard(lock_);
        if (state->agentEnded || state->storeLookUpsLeft == 0 || state->queuedLines.size() > lookUpQueueLimit ||
            state->sessionId.value_or("").empty())
            return false;
        start = state->toolCalls.start(*toolCallId);
    }
    if (!start) return false;
    if (start->kind == "edit" || start->kind == "read") return true;
    return cursorWantsStoredResultText(start->kind) && !cursorHasTextOutput(*update);
}

CursorDriver::LentThread CursorDriver::lendStoreLookUpThread(const Run& run, const State& state, std::string& line) {
    {
        std::lock_guard guard(lock_);
        if (storeLookUpWaiters_.empty() && storeLookUpsRunning_ < dependencies_.storeLookUpsAtOnce) {
            ++storeLookUpsRunning_;
            return std::make_shared<StoreLookUpThread>(shared_from_this());
        }
        if (putBackLocked(*state, line)) {
            storeLookUpWaiters_.push_back(StoreLookUpWaiter{run->turnId(), run, state});
            return nullptr;
        }
    }
    failQueueOverflow(run, state);
    return nullptr;
}

void CursorDriver::handOnStoreLookUpThread() {
    std::optional<StoreLookUpWaiter> next;
    {
        std::lock_guard guard(lock_);
        while (!next && !storeLookUpWaiters_.empty()) {
            StoreLookUpWaiter waiter = std::move(storeLookUpWaiters_.front());
            storeLookUpWaiters_.pop_front();
            const auto found = states_.find(waiter.turnId);
            if (found != states_.end() && found->second == waiter.state) next = std::move(waiter);
        }
        if (!next) --storeLookUpsRunning_;
    }
    if (!next) return;
    auto thread = std::make_shared<StoreLookUpThread>(shared_from_this());
    asio::post(dependencies_.diskWork, [driver = weak_from_this(), run = next->run, state = next->state, thread] {
        drainQueued(driver, run, state, thread);
    });
}

std::size_t CursorDriver::storeLookUpThreadsLent() const {
    std::lock_guard guard(lock_);
    return storeLookUpsRunning_;
}

std::size_t CursorDriver::turnsWaitingForAStoreLookUp() const {
    std::lock_guard guard(lock_);
    return storeLookUpWaiters_.size();
}

bool CursorDriver::mayLookUpLocked(const CursorRunState& state) const {
    return state.holdsStoreLookUpThread && !state.agentEnded && state.storeLookUpsLeft != 0 && state.queuedLines.size() <= lookUpQueueLimit;
}

bool CursorDriver::takeStoreLookUp(const State& state) {
    std::lock_guard guard(lock_);
    if (!mayLookUpLocked(*state)) return false;
    --state->storeLookUpsLeft;
    return true;
}

std::optional<json> CursorDriver::storedFileChange(const State& state, const std::string& sessionId, const std::string& toolCallId) {
    if (!takeStoreLookUp(state)) return std::nullopt;
    return enrichment_.fileChangeInput(sessionId, toolCallId);
}

std::optional<std::string> CursorDriver::storedToolResultText(const State& state, const std::string& sessionId,
                                                              const std::string& toolCallId) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (!takeStoreLookUp(state)) return std::nullopt;
        if (const auto store = enrichment_.storePath(sessionId, toolCallId))
            if (auto text = CursorEditEnrichment::toolResultText(*store, toolCallId)) return text;
        if (attempt < 3) std::this_thread::sleep_for(storeRetryPause);
    }
    return std::nullopt;
}

std::optional<std::string> CursorDriver::storedEditedPath(const State& state, const std::string& sessionId, const std::string& toolCallId) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (!takeStoreLookUp(state)) return std::nullopt;
        if (auto path = enrichment_.editedPath(sessionId, toolCallId)) return path;
        if (attempt < 3) std::this_thread::sleep_for(storeRetryPause);
    }
    return std::nullopt;
}

}  // namespace tamzil::drivers
