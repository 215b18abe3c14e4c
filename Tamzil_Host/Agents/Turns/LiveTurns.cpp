// The registry of live agent turns.
#include "Tamzil_Host/Agents/Turns/LiveTurns.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Agents/Turns/AgentFrameSubjects.hpp"

namespace tamzil::agents {

namespace {

std::string trimmed(const std::string& text) { return std::string(platform::UnicodeText::trimWhitespaceAndNewlines(text)); }

}  // namespace

LiveTurns& LiveTurns::shared() {
    static LiveTurns instance;
    return instance;
}

void LiveTurns::record(const std::string& turnId, const std::string& directory) {
    const std::string id = trimmed(turnId);
    if (id.empty() || directory.empty()) return;
    std::lock_guard lock(mutex_);
    cwdByTurn_[id] = directory;
}

void LiveTurns::remove(const std::string& turnId) {
    std::lock_guard lock(mutex_);
    cwdByTurn_.erase(trimmed(turnId));
}

std::optional<std::string> LiveTurns::directory(const std::string& turnId) const {
    std::lock_guard lock(mutex_);
    const auto it = cwdByTurn_.find(trimmed(turnId));
    if (it == cwdByTurn_.end()) return std::nullopt;
    return it->second;
}

// Open turns are counted by the subject their frames go on: distinct ids of one subject are one turn.
void LiveTurns::opened(const std::string& turnId) {
    const std::string subject = AgentFrameSubjects::token(turnId);
    std::lock_guard lock(mutex_);
    ++openSinks_[subject];
}

void LiveTurns::closed(const std::string& turnId) {
    const std::string subject = AgentFrameSubjects::token(turnId);
    std::lock_guard lock(mutex_);
    const auto it = openSinks_.find(subject);
    if (it != openSinks_.end() && --it->second <= 0) openSinks_.erase(it);
}

bool LiveTurns::isOpen(const std::string& turnId) const {
    const std::string subject = AgentFrameSubjects::token(turnId);
    std::lock_guard lock(mutex_);
    return openSinks_.count(subject) > 0;
}

}  // namespace tamzil::agents
