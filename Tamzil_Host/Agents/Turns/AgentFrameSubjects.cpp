// The agent-turn subjects and the bridge's token rule.
#include "Tamzil_Host/Agents/Turns/AgentFrameSubjects.hpp"

#include "TamzilBus/BusSubjects.hpp"

#include <vector>

namespace tamzil::agents {

namespace {

bool isSubjectBlank(char c) { return c == ' ' || c == '\t'; }

std::string joined(std::string_view prefix, std::string_view first, std::string_view second) {
    std::string subject(prefix);
    subject += AgentFrameSubjects::token(first);
    subject += '.';
    subject += AgentFrameSubjects::token(second);
    return subject;
}

}  // namespace

std::string AgentFrameSubjects::token(std::string_view text) {
    while (!text.empty() && isSubjectBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSubjectBlank(text.back())) text.remove_suffix(1);
    return bus::BusSubjects::tokenReplacements(text);
}

std::string AgentFrameSubjects::dispatch(std::string_view userId, std::string_view hostDeviceId) {
    return joined(dispatchPrefix, userId, hostDeviceId);
}

std::string AgentFrameSubjects::steer(std::string_view userId, std::string_view hostDeviceId) {
    return joined(steerPrefix, userId, hostDeviceId);
}

std::string AgentFrameSubjects::frames(std::string_view userId, std::string_view turnId) {
    return joined(framesPrefix, userId, turnId);
}

std::string AgentFrameSubjects::userIdOf(std::string_view subject) {
    std::vector<std::string_view> pieces;
    while (!subject.empty()) {
        const auto dot = subject.find('.');
        const auto piece = subject.substr(0, dot);
        if (!piece.empty()) pieces.push_back(piece);
        if (dot == std::string_view::npos) break;
        subject.remove_prefix(dot + 1);
    }
    return pieces.size() >= 4 ? std::string(pieces[2]) : std::string();
}

}  // namespace tamzil::agents
