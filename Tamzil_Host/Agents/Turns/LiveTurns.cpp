// The registry of live agent turns.
#include "Tamzil_Host/Agents/Turns/LiveTurns.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Agents/Turns/AgentFrameSubjects.hpp"

namespace tamzil::agents {

// A line break at an end of an id becomes "_" in its token ("a.b\n": "a_b_") while the engine
// trims it away ("a.b"): with "_" trimmed too, ids that share a subject or a trimmed id share a key.
std::string LiveTurns::key(std::string_view turnId) {
    const std::string token = AgentFrameSubjects::token(turnId);
    std::string_view rest = token;
    for (std::size_t before = rest.size() + 1; rest.size() != before;) {
        before = rest.size();
        rest = platform::UnicodeText::trimWhitespaceAndNewlines(rest);
        while (!rest.empty() && rest.front() == '_') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '_') rest.remove_suffix(1);
    }
    return std::string(rest);
}

LiveTurns& LiveTurns::shared() {
    static LiveTurns instance;
    return instance;
}

void LiveTurns::record(const std::string& turnId, const std::string& directory) {
    const std::string id = key(turnId);
    if (id.empty() || directory.empty()) return;
    std::lock_guard lock(mutex_);
    cwdByTurn_[id] = directory;
}

void LiveTurns::remove(const std::string& turnId) {
    std::lock_guard lock(mutex_);
    cwdByTurn_.erase(key(turnId));
}

std::optional<std::string> LiveTurns::directory(const std::string& turnId) const {
    std::lock_guard lock(mutex_);
    const auto it = cwdByTurn_.find(key(turnId));
    if (it == cwdByTurn_.end()) return std::nullopt;
    return it->second;
}

void LiveTurns::opened(const std::string& turnId) {
    const std::string id = key(turnId);
    const std::string subject = AgentFrameSubjects::token(turnId);
    std::lock_guard lock(mutex_);
    ++openSinks_[id];
    ++openSubjects_[subject];
}

void LiveTurns::closed(const std::string& turnId) {
    const std::string id = key(turnId);
    const std::string subject = AgentFrameSubjects::token(turnId);
    std::lock_guard lock(mutex_);
    const auto it = openSinks_.find(id);
    if (it != openSinks_.end() && --it->second <= 0) openSinks_.erase(it);
    const auto open = openSubjects_.find(subject);
    if (open != openSubjects_.end() && --open->second <= 0) openSubjects_.erase(open);
}

bool LiveTurns::isOpen(const std::string& turnId) const {
    const std::string id = key(turnId);
    std::lock_guard lock(mutex_);
    return openSinks_.count(id) > 0;
}

bool LiveTurns::isSubjectOpen(const std::string& turnId) const {
    const std::string subject = AgentFrameSubjects::token(turnId);
    std::lock_guard lock(mutex_);
    return openSubjects_.count(subject) > 0;
}

}  // namespace tamzil::agents
