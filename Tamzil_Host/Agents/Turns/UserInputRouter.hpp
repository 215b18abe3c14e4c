// Pending user-input requests of running turns, each answered at most once.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::agents {

// Guarded by one lock. A handler takes the answers (a JSON object) and must
// return promptly: turn control calls it right after take().
class UserInputRouter {
public:
    using Handler = std::function<void(const nlohmann::json& answers)>;

    static UserInputRouter& shared();

    // Replaces an earlier handler of the id.
    void registerRequest(const std::string& requestId, Handler handler);
    void unregister(const std::string& requestId);
    // Removes the handler and hands it over; nullopt when the id is not pending.
    std::optional<Handler> take(const std::string& requestId);
    std::vector<std::string> pendingIds() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Handler> pending_;
};

}  // namespace tamzil::agents
