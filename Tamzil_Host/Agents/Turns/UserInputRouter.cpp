// The user-input router: one pending handler per request id.
#include "Tamzil_Host/Agents/Turns/UserInputRouter.hpp"

namespace tamzil::agents {

UserInputRouter& UserInputRouter::shared() {
    static UserInputRouter router;
    return router;
}

void UserInputRouter::registerRequest(const std::string& requestId, Handler handler) {
    std::lock_guard lock(mutex_);
    pending_[requestId] = std::move(handler);
}

void UserInputRouter::unregister(const std::string& requestId) {
    std::lock_guard lock(mutex_);
    pending_.erase(requestId);
}

std::optional<UserInputRouter::Handler> UserInputRouter::take(const std::string& requestId) {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(requestId);
    if (it == pending_.end()) return std::nullopt;
    Handler handler = std::move(it->second);
    pending_.erase(it);
    return handler;
}

std::vector<std::string> UserInputRouter::pendingIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : pending_) ids.push_back(entry.first);
    return ids;
}

}  // namespace tamzil::agents
