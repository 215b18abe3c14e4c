// Tool-call pairing, outcomes, tool-name vocabulary and line counting of code changes.
#include "Tamzil_Host/Transcripts/TranscriptActivityReducer.hpp"

#include "Tamzil_Host/Transcripts/TranscriptText.hpp"

#include <algorithm>

namespace tamzil::transcripts {
namespace {

struct NameMapping {
    std::string_view from;
    std::string_view to;
};

constexpr NameMapping claudeTools[] = {
    {"Bash", "shell"}, {"bash", "shell"}, {"Write", "edit"}, {"Edit", "edit"}, {"MultiEdit", "edit"},
    {"NotebookEdit", "edit"}, {"Read", "read"}, {"Glob", "glob"}, {"Grep", "grep"}, {"WebFetch", "webFetch"},
    {"WebSearch", "webSearch"}, {"Agent", "agent"}, {"agent", "agent"}, {"TodoWrite", "updateTodos"}, {"Task", "task"},
    {"TaskCreate", "taskCreate"}, {"taskcreate", "taskCreate"}, {"TaskUpdate", "taskUpdate"}, {"taskupdate", "taskUpdate"},
    {"ToolSearch", "toolSearch"}, {"toolsearch", "toolSearch"}, {"AskUserQuestion", "askUserQuestion"},
    {"askuserquestion", "askUserQuestion"},
};

constexpr NameMapping codexTools[] = {
    {"commandexecution", "shell"}, {"shell", "shell"}, {"exec_command", "shell"}, {"local_shell", "shell"},
    {"exec", "automation"}, {"js", "automation"}, {"filechange", "fileChange"}, {"web_search", "webSearch"},
    {"websearch", "webSearch"}, {"edit", "edit"}, {"apply_patch", "edit"}, {"write_file", "write"},
    {"read_file", "read"}, {"view_image", "read"}, {"update_plan", "updateTodos"}, {"request_user_input", "task"},
    {"tool_search", "toolSearch"}, {"image_generation", "imageGeneration"},
};

template <std::size_t N>
std::optional<std::string_view> lookUp(const NameMapping (&table)[N], std::string_view name) {
    for (const auto& entry : table)
        if (entry.from == name) return entry.to;
    return std::nullopt;
}

bool isClaudeEditTool(std::string_view name) {
    return name == "Write" || name == "Edit" || name == "MultiEdit" || name == "NotebookEdit";
}

}  // namespace

std::string TranscriptActivityReducer::normalizeClaudeTool(std::string_view name) {
    const std::string_view trimmed = trimmedText(name);
    if (trimmed.empty()) return "unknown";
    if (auto mapped = lookUp(claudeTools, trimmed)) return std::string(*mapped);
    return lowercasedText(trimmed);
}

std::string TranscriptActivityReducer::normalizeCodexTool(std::string_view name) {
    const std::string lowered = lowercasedText(trimmedText(name));
    if (lowered.empty()) return "unknown";
    if (auto mapped = lookUp(codexTools, lowered)) return std::string(*mapped);
    return lowered;
}

std::optional<std::string> TranscriptActivityReducer::codexCallToolName(std::string_view type, const std::optional<std::string>& name) {
    if (type == "function_call" || type == "custom_tool_call" || type == "mcp_call" || type == "mcp_tool_call") return name;
    if (type == "tool_search_call") return name.value_or("tool_search");
    if (type == "local_shell_call") return std::string("exec_command");
    if (type == "web_search_call") return std::string("web_search");
    if (type == "image_generation_call") return std::string("image_generation");
    if (type == "computer_call") return name.value_or("computer");
    return std::nullopt;
}

bool TranscriptActivityReducer::isDeferredCodexCall(std::string_view type) {
    return type == "function_call" || type == "custom_tool_call" || type == "mcp_call" || type == "mcp_tool_call" ||
           type == "tool_search_call";
}

std::optional<TranscriptToolOutcome> TranscriptActivityReducer::codexOutcome(const TranscriptCodexPayload& payload) {
    const std::string status = lowercasedText(payload.status.value_or(""));
    if (status == "denied" || status == "rejected" || status == "declined") return TranscriptToolOutcome::denied;
    if (status == "failed" || status == "error" || status == "cancelled") return TranscriptToolOutcome::error;
    if (payload.isError == true) return TranscriptToolOutcome::error;
    if (payload.success == false) return TranscriptToolOutcome::error;
    if (payload.exitCode && *payload.exitCode != 0) return TranscriptToolOutcome::error;
    if (status == "completed" || status == "success") return TranscriptToolOutcome::resolved;
    if (payload.success == true) return TranscriptToolOutcome::resolved;
    return std::nullopt;
}

std::int64_t TranscriptActivityReducer::countLines(std::string_view text) {
    if (text.empty()) return 0;
    const auto feeds = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    return feeds + (text.back() != '\n' ? 1 : 0);
}

std::pair<std::int64_t, std::int64_t> TranscriptActivityReducer::countUnifiedDiff(std::string_view text) {
    std::int64_t added = 0, deleted = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty() && !piece.starts_with("+++") && !piece.starts_with("---")) {
            if (piece.front() == '+') ++added;
            else if (piece.front() == '-') ++deleted;
        }
        start = end + 1;
    }
    return {added, deleted};
}

std::string TranscriptActivityReducer::callKey(std::string_view identifier) const {
    std::string key;
    key.reserve(sessionID_.size() + 1 + identifier.size());
    key.append(sessionID_).push_back('\0');
    key.append(identifier);
    return key;
}

void TranscriptActivityReducer::admitCall(const std::string& identifier, const std::string& model, std::string tool,
                                          std::int64_t startedAtMs, bool isEdit) {
    if (identifier.empty() || pending_.size() >= maxPendingCalls) {
        ++issues_;
        return;
    }
    std::string key = callKey(identifier);
    if (pending_.count(key) || resolved_.count(key)) return;
    pending_.emplace(std::move(key), PendingCall{texts_.text(model), texts_.text(tool), startedAtMs, isEdit});
}

void TranscriptActivityReducer::closeCall(std::unordered_map<std::string, PendingCall>::iterator call, TranscriptToolOutcome outcome) {
    auto closed = pending_.extract(call);
    toolRecords_.push_back({provider_, closed.mapped().startedAtMs, std::move(closed.mapped().model), std::move(closed.mapped().tool), outcome});
    resolved_.insert(std::move(closed.key()));
}

void TranscriptActivityReducer::resolveCall(const std::string& identifier, TranscriptToolOutcome outcome) {
    if (identifier.empty()) return;
    const std::string key = callKey(identifier);
    if (auto call = pending_.find(key); call != pending_.end()) {
        closeCall(call, outcome);
    } else if (!resolved_.count(key)) {
        ++issues_;
    }
}

void TranscriptActivityReducer::appendChange(std::int64_t timeMs, const TranscriptPrehashedText& model, std::int64_t added,
                                             std::int64_t deleted, bool measured) {
    codeChangeRecords_.push_back({provider_, timeMs, model, added, deleted, measured});
}

void TranscriptActivityReducer::consumeClaudeLine(const TranscriptClaudeActivityLine& line, std::optional<std::int64_t> timestampMs) {
    if (line.sessionID && !line.sessionID->empty()) sessionID_ = *line.sessionID;
    if (line.content.empty() && !line.toolUseResult) return;

    if (line.type == "assistant") {
        const std::string model = line.message && line.message->model ? *line.message->model : model_;
        if (!model.empty()) model_ = model;
        for (const auto& block : line.content) {
            if (block.type != "tool_use" || !block.id || !block.name) continue;
            if (!timestampMs) {
                ++issues_;
                continue;
            }
            admitCall(*block.id, model, normalizeClaudeTool(*block.name), *timestampMs, isClaudeEditTool(*block.name));
        }
        return;
    }

    const TranscriptClaudeToolUseResult* editResult =
        line.toolUseResult && line.toolUseResult->structuredPatch ? &*line.toolUseResult : nullptr;
    for (const auto& block : line.content) {
        if (block.type != "tool_result" || !block.toolUseID || block.toolUseID->empty()) continue;
        const std::string key = callKey(*block.toolUseID);
        auto call = pending_.find(key);
        if (call == pending_.end()) {
            if (!resolved_.count(key)) ++issues_;
            continue;
        }
        const bool failed = block.isError == true;
        const bool isEdit = call->second.isEdit;
        closeCall(call, failed ? TranscriptToolOutcome::error : TranscriptToolOutcome::resolved);
        if (isEdit && !failed) {
            const TranscriptToolRecord& closed = toolRecords_.back();
            recordClaudeEdit(closed.modelKey, editResult, timestampMs.value_or(closed.timestampMs));
            editResult = nullptr;  // one edit result serves one block of the line
        }
    }
}

void TranscriptActivityReducer::recordClaudeEdit(const TranscriptPrehashedText& model, const TranscriptClaudeToolUseResult* editResult,
                                                 std::int64_t timeMs) {
    if (!editResult) {
        appendChange(timeMs, model, 0, 0, false);
        ++issues_;
        return;
    }
    std::int64_t added = 0, deleted = 0;
    for (const auto& hunk : *editResult->structuredPatch)
        for (const auto& text : hunk.lines) {
            if (text.empty()) continue;
            if (text.front() == '+') ++added;
            else if (text.front() == '-') ++deleted;
        }
    if (added == 0 && deleted == 0 && editResult->type == "create" && editResult->content) added = countLines(*editResult->content);
    appendChange(timeMs, model, added, deleted, true);
}

void TranscriptActivityReducer::consumeCodexLine(const TranscriptCodexLine& line, std::optional<std::int64_t> timestampMs) {
    if (!line.payload) return;
    const auto& payload = *line.payload;
    if (line.type == "session_meta") {
        if (payload.id) sessionID_ = *payload.id;
        else if (payload.sessionID) sessionID_ = *payload.sessionID;
        return;
    }
    if (line.type == "turn_context") {
        if (payload.model) model_ = *payload.model;
        return;
    }
    if (!payload.type) return;
    const std::string& type = *payload.type;
    if (type == "patch_apply_end") {
        recordPatchApplication(payload, timestampMs);
        return;
    }
    const std::string identifier = payload.callID ? *payload.callID : payload.id.value_or("");
    if (auto name = codexCallToolName(type, payload.name)) {
        if (!timestampMs) {
            ++issues_;
            return;
        }
        std::string tool = normalizeCodexTool(*name);
        if (isDeferredCodexCall(type)) {
            admitCall(identifier, model_, std::move(tool), *timestampMs, false);
            return;
        }
        const TranscriptToolOutcome outcome = codexOutcome(payload).value_or(TranscriptToolOutcome::resolved);
        if (identifier.empty()) {
            ++issues_;
            return;
        }
        if (pending_.size() >= maxPendingCalls) {
            // Not admitted: one issue, and only a call already open can close.
            ++issues_;
            if (auto call = pending_.find(callKey(identifier)); call != pending_.end()) closeCall(call, outcome);
            return;
        }
        admitCall(identifier, model_, std::move(tool), *timestampMs, false);
        resolveCall(identifier, outcome);
        return;
    }
    if (type == "function_call_output" || type == "custom_tool_call_output" || type == "tool_search_output")
        resolveCall(identifier, codexOutcome(payload).value_or(TranscriptToolOutcome::resolved));
}

void TranscriptActivityReducer::recordPatchApplication(const TranscriptCodexPayload& payload, std::optional<std::int64_t> timestampMs) {
    if (payload.success == false || codexOutcome(payload) == TranscriptToolOutcome::error) return;
    if (!timestampMs) {
        ++issues_;
        return;
    }
    const TranscriptPrehashedText& model = texts_.text(model_);
    if (!payload.changes || payload.changes->empty()) {
        appendChange(*timestampMs, model, 0, 0, false);
        ++issues_;
        return;
    }
    for (const auto& [path, change] : *payload.changes) {
        if (change.type == "add") {
            appendChange(*timestampMs, model, countLines(change.content.value_or("")), 0, true);
        } else if (change.type == "delete") {
            appendChange(*timestampMs, model, 0, countLines(change.content.value_or("")), true);
        } else {
            const auto [added, deleted] = countUnifiedDiff(change.unifiedDiff.value_or(""));
            appendChange(*timestampMs, model, added, deleted, true);
        }
    }
}

void TranscriptActivityReducer::finish() {
    for (auto& [key, call] : pending_)
        toolRecords_.push_back({provider_, call.startedAtMs, std::move(call.model), std::move(call.tool), TranscriptToolOutcome::incomplete});
    pending_.clear();
    resolved_.clear();
}

}  // namespace tamzil::transcripts
