// ClaudeBackgroundWork: marks of live background work and the task log lines.
#include "Tamzil_Host/AgentDrivers/Sidecar/ClaudeBackgroundWork.hpp"

#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

namespace tamzil::drivers {

namespace {

using nlohmann::json;

// A non-empty string member, else the empty string.
std::string claudeTaskText(const json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

std::string claudeBackgroundedText(const json& patch) {
    const auto found = patch.find("is_backgrounded");
    if (found == patch.end() || !found->is_boolean()) return {};
    return found->get<bool>() ? "true" : "false";
}

}  // namespace

void ClaudeBackgroundWork::reported(const std::string& turnId, const json& tasks) {
    if (tasks.empty()) {
        logger_->log("info", "agent", "claude turn ending with no background work", {{"turnId", turnId}});
        return;
    }
    {
        std::lock_guard guard(mutex_);
        liveTurnIds_.insert(turnId);
    }
    for (const auto& task : tasks) {
        host::LogMetadata metadata = host::LogMetadata::object();
        metadata["turnId"] = turnId;
        metadata["taskId"] = claudeTaskText(task, "id");
        metadata["taskType"] = claudeTaskText(task, "type");
        metadata["status"] = claudeTaskText(task, "status");
        metadata["description"] = claudeTaskText(task, "description");
        metadata["command"] = claudeTaskText(task, "command");
        metadata["liveTasks"] = tasks.size();
        logger_->log("info", "agent", "claude turn ending with background work still live", metadata);
    }
}

void ClaudeBackgroundWork::done(const std::string& turnId) {
    if (unmark(turnId)) logger_->log("warning", "agent", "claude done while background work was live", {{"turnId", turnId}});
}

void ClaudeBackgroundWork::forget(const std::string& turnId) { unmark(turnId); }

bool ClaudeBackgroundWork::unmark(const std::string& turnId) {
    std::lock_guard guard(mutex_);
    return liveTurnIds_.erase(turnId) != 0;
}

void ClaudeBackgroundWork::logTaskEvent(const std::string& turnId, const json& event) const {
    if (claudeTaskText(event, "type") != "system") return;
    const std::string subtype = claudeTaskText(event, "subtype");
    host::LogMetadata metadata = host::LogMetadata::object();
    metadata["turnId"] = turnId;
    metadata["taskId"] = claudeTaskText(event, "task_id");
    if (subtype == "task_started") {
        metadata["taskType"] = claudeTaskText(event, "task_type");
        metadata["description"] = claudeTaskText(event, "description");
        metadata["toolUseId"] = claudeTaskText(event, "tool_use_id");
        logger_->log("info", "agent", "claude background task started", metadata);
    } else if (subtype == "task_updated") {
        const auto found = event.find("patch");
        const json patch = found != event.end() && found->is_object() ? *found : json::object();
        metadata["status"] = claudeTaskText(patch, "status");
        metadata["isBackgrounded"] = claudeBackgroundedText(patch);
        metadata["error"] = claudeTaskText(patch, "error");
        logger_->log("info", "agent", "claude background task updated", metadata);
    } else if (subtype == "task_notification") {
        metadata["status"] = claudeTaskText(event, "status");
        metadata["summary"] = claudeTaskText(event, "summary");
        metadata["outputFile"] = claudeTaskText(event, "output_file");
        logger_->log("info", "agent", "claude background task settled", metadata);
    }
}

}  // namespace tamzil::drivers
