// The Claude turns whose sidecar reported live background work, and the log lines of that work.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tamzil::host {
class RemoteLogger;
}

namespace tamzil::drivers {

// The sidecar decides when a turn ends; these marks only feed the warning at
// done and the log. The lock is held only for the set itself.
class ClaudeBackgroundWork {
public:
    explicit ClaudeBackgroundWork(std::shared_ptr<host::RemoteLogger> logger) : logger_(std::move(logger)) {}

    // A background_tasks report: an empty list logs and leaves the mark as it
    // is; live tasks mark the turn and log one line each.
    void reported(const std::string& turnId, const nlohmann::json& tasks);
    // The sidecar's done: the mark goes, with a warning when it was there.
    void done(const std::string& turnId);
    // The turn's end, however it came: the mark goes silently.
    void forget(const std::string& turnId);
    // The system events of background tasks (started, updated, settled).
    void logTaskEvent(const std::string& turnId, const nlohmann::json& event) const;

private:
    bool unmark(const std::string& turnId);

    const std::shared_ptr<host::RemoteLogger> logger_;
    std::mutex mutex_;
    std::set<std::string> liveTurnIds_;
};

}  // namespace tamzil::drivers
