// CursorDriver: the agent's own requests (permissions, file reads and writes, questions) and its session updates.
#include "Tamzil_Host/AgentDrivers/Cursor/CursorDriver.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/AgentDrivers/Cursor/CursorWorkspaceFiles.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/BusDispatch/RPCError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cctype>

namespace tamzil::drivers {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The agent reads text files whole; anything larger is refused rather than held in memory.
constexpr std::size_t cursorReadLimit = 64 * 1024 * 1024;

std::optional<std::string> cursorStringOf(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::int64_t> cursorIntegerOf(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    // Beyond the signed range counts as no number at all.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return found->get<std::int64_t>();
}

json cursorErrorAnswer(const json& id, const std::string& message) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", message}}}};
}

json cursorResultAnswer(const json& id, json result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::string cursorLowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The first offered option of the two kinds.
std::optional<std::string> cursorOptionFor(const std::map<std::string, std::string>& optionsByKind, const char* first, const char* second) {
    if (const auto found = optionsByKind.find(first); found != optionsByKind.end()) return found->second;
    if (const auto found = optionsByKind.find(second); found != optionsByKind.end()) return found->second;
    return std::nullopt;
}

std::optional<std::string> cursorOptionForDecision(const std::map<std::string, std::string>& optionsByKind, const std::string& decision,
                                                   bool approved) {
    if (decision == "accept") return cursorOptionFor(optionsByKind, "allow_once", "allow_always");
    if (decision == "acceptForSession") return cursorOptionFor(optionsByKind, "allow_always", "allow_once");
    if (decision == "decline") return cursorOptionFor(optionsByKind, "reject_once", "reject_always");
    return approved ? cursorOptionFor(optionsByKind, "allow_once", "allow_always")
                    : cursorOptionFor(optionsByKind, "reject_once", "reject_always");
}

}  // namespace

// What one permission request needs again when the phone's decision comes.
struct CursorDriver::ApprovalContext {
    std::string turnId;
    std::string approvalId;
    std::string toolCallId;
    std::string toolName;
    std::optional<std::string> title;
    std::string sessionId;
    std::optional<json> location;
    std::optional<json> rawInput;
};

void CursorDriver::handleNotification(const Run& run, const State& state, const std::string& method, const json& params) {
    if (method != "session/update") return;
    bool replaying = false;
    std::string sessionId;
    {
        std::lock_guard guard(*lock_);
        replaying = state->replaying;
        sessionId = state->sessionId.value_or("");
    }
    if (replaying) return;
    const auto update = params.find("update");
    if (update == params.end() || !update->is_object()) return;
    const auto kind = cursorStringOf(*update, "sessionUpdate");
    if (!kind) return;
    json event = *update;
    event.erase("sessionUpdate");
    event["type"] = *kind;
    const std::string toolCallId = cursorStringOf(event, "toolCallId").value_or("");
    if (*kind == "tool_call" && !toolCallId.empty()) {
        if (auto now = toolCalls_->begin(run, state, toolCallId, std::move(event))) emit(run, *now);
        return;
    }
    if (*kind == "tool_call_update" && !toolCallId.empty()) return toolCalls_->update(run, state, toolCallId, std::move(event), sessionId);
    emit(run, event);
}

bool CursorDriver::shouldAutoApprove(const std::optional<std::string>& runtimeMode, const std::optional<std::string>& kind) {
    if (runtimeMode == "full-access") return true;
    if (runtimeMode != "auto-accept-edits" || !kind) return false;
    const std::string lowered = cursorLowercased(*kind);
    for (const char* word : {"edit", "write", "replace", "delete"})
        if (lowered.find(word) != std::string::npos) return true;
    return false;
}

void CursorDriver::handlePermissionRequest(const Run& run, const State& state, const json& id, const json& params) {
    const auto toolCallMember = params.find("toolCall");
    const json toolCall = toolCallMember != params.end() && toolCallMember->is_object() ? *toolCallMember : json::object();
    auto context = std::make_shared<ApprovalContext>();
    context->turnId = run->turnId();
    context->toolCallId = cursorStringOf(toolCall, "toolCallId").value_or("");
    context->title = cursorStringOf(toolCall, "title");
    const auto kind = cursorStringOf(toolCall, "kind");
    context->sessionId = cursorStringOf(params, "sessionId").value_or(sessionIdOf(state).value_or(""));
    if (toolCall.contains("location")) context->location = toolCall["location"];
    if (toolCall.contains("rawInput")) context->rawInput = toolCall["rawInput"];

    CursorPendingApproval pending{id, {}};
    if (const auto options = params.find("options"); options != params.end() && options->is_array())
        for (const auto& option : *options) {
            const auto optionKind = cursorStringOf(option, "kind");
            const auto optionId = cursorStringOf(option, "optionId");
            if (optionKind && optionId) pending.optionsByKind[*optionKind] = *optionId;
        }
    if (shouldAutoApprove(state->runtimeMode, kind))
        if (const auto allowed = cursorOptionFor(pending.optionsByKind, "allow_always", "allow_once")) {
            sendMessage(run, cursorResultAnswer(id, {{"outcome", {{"outcome", "selected"}, {"optionId", *allowed}}}}));
            return;
        }

    context->approvalId = platform::SecureRandom::uuidUppercase();
    context->toolName = kind.value_or("permission");
    if (context->toolCallId.empty())
        log("warning", "cursor permission request has no toolCallId",
            {{"turnId", context->turnId}, {"approvalId", context->approvalId}, {"reason", "toolCall.toolCallId absent"},
             {"toolCallId", context->toolCallId}, {"toolName", context->toolName}});
    {
        std::lock_guard guard(*lock_);
        state->pendingApprovals[context->approvalId] = std::move(pending);
    }
    const auto engine = run->engine();
    if (!engine) return;
    const std::weak_ptr<CursorDriver> driver = weak_from_this();
    const std::weak_ptr<agents::AgentRun> weakRun = run;
    agents::ApprovalRouter::Handler decide = [driver, weakRun, context](bool approved, std::string decision, std::string) {
        return deliverPermissionDecision(driver, weakRun, context, approved, std::move(decision));
    };
    std::function<void()> announce = [driver, weakRun, context] {
        const auto self = driver.lock();
        const auto liveRun = weakRun.lock();
        if (self && liveRun) self->emitApprovalRequest(liveRun, *context);
    };
    engine->registerApprovalRequest(run, context->approvalId, context->toolCallId, context->toolName, std::move(decide),
                                    std::move(announce));
}

void CursorDriver::emitApprovalRequest(const Run& run, const ApprovalContext& context) {
    json event{{"type", "__approval_request__"}, {"approvalId", context.approvalId}, {"toolCallId", context.toolCallId},
               {"sessionId", context.sessionId},     {"toolName", context.toolName},
               {"title", context.title.value_or("Permission required")}};
    if (context.location) event["location"] = *context.location;
    if (context.rawInput) event["rawInput"] = *context.rawInput;
    emit(run, event);
}

asio::awaitable<bool> CursorDriver::deliverPermissionDecision(std::weak_ptr<CursorDriver> driver, std::weak_ptr<agents::AgentRun> run,
                                                              std::shared_ptr<const ApprovalContext> context, bool approved,
                                                              std::string decision) {
    const auto self = driver.lock();
    const auto liveRun = run.lock();
    if (!self || !liveRun) {
        const std::string reason = self ? "run deallocated" : "driver deallocated";
        const nlohmann::ordered_json metadata{{"turnId", context->turnId},         {"approvalId", context->approvalId},
                                              {"reason", reason},                  {"toolCallId", context->toolCallId},
                                              {"toolName", context->toolName}};
        const std::string message = "cursor approval dropped — " + reason;
        if (self)
            self->log("error", message, metadata);
        else
            host::RemoteLogger::shared().log("error", "agent", message, metadata);
        co_return false;
    }
    co_return self->applyPermissionDecision(liveRun, *context, approved, decision);
}

bool CursorDriver::applyPermissionDecision(const Run& run, const ApprovalContext& context, bool approved, const std::string& decision) {
    const auto dropped = [&](const char* message, const char* reason) {
        log("error", message,
            {{"turnId", context.turnId}, {"approvalId", context.approvalId}, {"reason", reason}, {"toolCallId", context.toolCallId},
             {"toolName", context.toolName}});
        return false;
    };
    std::optional<CursorPendingApproval> pending;
    State state;
    {
        std::lock_guard guard(*lock_);
        if (const auto found = states_.find(run->turnId()); found != states_.end()) {
            state = found->second;
            if (const auto entry = state->pendingApprovals.find(context.approvalId); entry != state->pendingApprovals.end())
                pending = entry->second;
        }
    }
    if (!state) return dropped("cursor approval dropped — run state missing", "provider state missing");
    if (!pending) return dropped("cursor approval dropped — no stored JSON-RPC id", "rpc id missing");

    const std::string effective = decision.empty() ? (approved ? "accept" : "decline") : decision;
    const auto optionId = cursorOptionForDecision(pending->optionsByKind, effective, approved);
    if (!optionId) {
        {
            std::lock_guard guard(*lock_);
            state->pendingApprovals.erase(context.approvalId);
        }
        sendMessage(run, cursorResultAnswer(pending->rpcId, {{"outcome", {{"outcome", "cancelled"}}}}));
        std::vector<std::string> offered;
        for (const auto& [kind, id] : pending->optionsByKind) offered.push_back(kind);
        log("error", "cursor approval has no matching permission option",
            {{"turnId", context.turnId}, {"approvalId", context.approvalId}, {"decision", effective},
             {"reason", "no optionId for decision"}, {"offered", offered}, {"toolCallId", context.toolCallId},
             {"toolName", context.toolName}});
        return false;
    }
    if (!sendMessage(run, cursorResultAnswer(pending->rpcId, {{"outcome", {{"outcome", "selected"}, {"optionId", *optionId}}}})))
        return dropped("cursor approval write failed", "stdin write failed");
    {
        std::lock_guard guard(*lock_);
        state->pendingApprovals.erase(context.approvalId);
    }
    emit(run, json{{"type", "__approval_resolved__"}, {"approvalId", context.approvalId}, {"toolCallId", context.toolCallId},
                   {"sessionId", context.sessionId},       {"decision", effective},          {"approved", effective != "decline"}});
    return true;
}

std::string CursorDriver::resolveFilePath(const std::string& root, const std::string& path) {
    const std::string trimmed(platform::UnicodeText::trimWhitespace(path));
    if (trimmed.empty()) throw host::RPCError("path required");
    host::refuseNulByte(trimmed);
    const std::string base = files::standardizePath(root.empty() ? "/" : root);
    const std::string joined = trimmed.starts_with('/') ? trimmed : base + "/" + trimmed;
    const std::string target = files::standardizePath(joined);
    if (target != base && !target.starts_with(base + "/")) throw host::RPCError("path escapes workspace root");
    return target;
}

std::string CursorDriver::sliceLines(const std::string& text, std::optional<std::int64_t> line, std::optional<std::int64_t> limit) {
    if (!line && !limit) return text;
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    for (auto at = rest.find('\n');; at = rest.find('\n')) {
        lines.push_back(rest.substr(0, at));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    // A line below 1 and a limit below 1 count as none; neither is ever subtracted from.
    const std::size_t first = line && *line > 1 ? static_cast<std::size_t>(*line) - 1 : 0;
    if (first >= lines.size()) return {};
    std::size_t end = lines.size();
    if (limit && *limit > 0 && static_cast<std::size_t>(*limit) < end - first) end = first + static_cast<std::size_t>(*limit);
    std::string window;
    for (std::size_t index = first; index < end; ++index) {
        if (index > first) window += '\n';
        window += lines[index];
    }
    return window;
}

void CursorDriver::handleReadTextFile(const Run& run, const State& state, const json& id, const json& params) {
    const std::string path = cursorStringOf(params, "path").value_or("");
    toolCalls_->fileCallback(run, state, path);
    json answer;
    try {
        const std::string absolute = resolveFilePath(state->root, path);
        std::string text = CursorWorkspaceFiles::read(state->root, absolute, cursorReadLimit);
        if (!platform::UnicodeText::isValidUtf8(text)) throw host::RPCError("file is not UTF-8 text: " + absolute);
        answer = cursorResultAnswer(id, {{"content", sliceLines(text, cursorIntegerOf(params, "line"), cursorIntegerOf(params, "limit"))}});
    } catch (const std::exception& error) {
        answer = cursorErrorAnswer(id, error.what());
    }
    sendMessage(run, answer);
}

void CursorDriver::handleWriteTextFile(const Run& run, const State& state, const json& id, const json& params) {
    std::string path = cursorStringOf(params, "path").value_or("");
    std::string content = cursorStringOf(params, "content").value_or("");
    toolCalls_->fileCallback(run, state, path);
    asio::co_spawn(dependencies_.diskWork, writeTextFile(shared_from_this(), run, state, id, std::move(path), std::move(content)),
                   asio::detached);
}

asio::awaitable<void> CursorDriver::writeTextFile(std::shared_ptr<CursorDriver> self, Run run, State state, json id,
                                                  std::string path, std::string content) {
    json answer;
    try {
        std::string root = state->root;
        std::string target = resolveFilePath(root, path);
        co_await self->writeFileForAgent(std::move(root), std::move(target), std::move(content));
        answer = cursorResultAnswer(id, json::object());
    } catch (const std::exception& error) {
        answer = cursorErrorAnswer(id, error.what());
    }
    self->sendMessage(run, answer);
}

asio::awaitable<void> CursorDriver::writeFileForAgent(std::string root, std::string path, std::string content) {
    const host::DiskStep writeStep{path, path, fileWriteBound};
    auto write = [root, path, content = std::move(content)] { CursorWorkspaceFiles::write(root, path, content); };
    co_await diskSteps_->run(writeStep, std::move(write));
    const std::shared_ptr<files::FileMirror> mirror = dependencies_.fileMirror;
    if (!mirror || root.empty()) co_return;
    const std::string database = mirror->databasePath().string();
    // A query of the database: it shares its path with the mirror's other steps.
    const host::DiskStep rowStep{database, database, fileWriteBound, true};
    auto row = [mirror, mirrorRoot = files::standardizePath(root), path] {
        if (const auto snapshot = files::FileMirror::makeSnapshot(mirrorRoot, path)) mirror->upsert(*snapshot);
    };
    try {
        co_await diskSteps_->run(rowStep, std::move(row));
    } catch (const std::exception& error) {
        log("error", "cursor file mirror write failed", {{"path", path}, {"error", error.what()}});
    }
}

void CursorDriver::handleAskQuestion(const Run& run, const State& state, const json& id, const json& params) {
    const auto questionsMember = params.find("questions");
    const json questions = questionsMember != params.end() && questionsMember->is_array() ? *questionsMember : json::array();
    const std::string requestId = platform::SecureRandom::uuidUppercase();
    std::string sessionId;
    {
        std::lock_guard guard(*lock_);
        state->pendingUserInputs[requestId] = id;
        sessionId = state->sessionId.value_or("");
    }
    if (const auto engine = run->engine()) {
        const std::weak_ptr<CursorDriver> driver = weak_from_this();
        const std::weak_ptr<agents::AgentRun> weakRun = run;
        engine->registerUserInputRequest(run, requestId, [driver, weakRun, requestId](const json& answers) {
            const auto self = driver.lock();
            const auto liveRun = weakRun.lock();
            if (self && liveRun) self->deliverQuestionAnswers(liveRun, requestId, answers);
        });
    }
    emit(run, json{{"type", "__user_input_request__"}, {"requestId", requestId}, {"toolCallId", requestId},
                   {"sessionId", sessionId},               {"questions", questions}});
}

void CursorDriver::deliverQuestionAnswers(const Run& run, const std::string& requestId, const json& answers) {
    std::optional<json> rpcId;
    std::string sessionId;
    {
        std::lock_guard guard(*lock_);
        const auto found = states_.find(run->turnId());
        if (found == states_.end()) return;
        auto& pending = found->second->pendingUserInputs;
        if (const auto entry = pending.find(requestId); entry != pending.end()) {
            rpcId = std::move(entry->second);
            pending.erase(entry);
        }
        sessionId = found->second->sessionId.value_or("");
    }
    if (!rpcId) return;
    if (!sendMessage(run, cursorResultAnswer(*rpcId, {{"answers", answers}}))) {
        // The agent never got them: the phone must not see the question as answered.
        log("error", "cursor user-input write failed", {{"turnId", run->turnId()}, {"requestId", requestId}, {"reason", "stdin write failed"}});
        return;
    }
    emit(run, json{{"type", "__user_input_resolved__"}, {"requestId", requestId}, {"toolCallId", requestId},
                   {"sessionId", sessionId},                {"answers", answers}});
}

bool CursorDriver::sendMessage(const Run& run, const json& message) {
    bool hasState = false;
    {
        std::lock_guard guard(*lock_);
        hasState = states_.count(run->turnId()) != 0;
    }
    if (!hasState) {
        log("warning", "cursor stdin write dropped — run state missing", {{"turnId", run->turnId()}, {"reason", "provider state missing"}});
        return false;
    }
    return run->writeJSONLine(message);
}

}  // namespace tamzil::drivers
