// The agent-turn subjects and the bridge's own token rule for their pieces.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::agents {

// "agent.dispatch.<user>.<host>", "agent.steer.<user>.<host>" and "agent.frames.<user>.<turn>".
// A token makes the bus layer's replacements (BusSubjects::tokenReplacements) but trims as the
// phone does when it subscribes to its turn's frames: blanks and tabs only, so a line break or
// other white space at an end becomes "_" or stays, and an empty token stays empty (which is how
// the bridge tells a turn id that names no subject).
class AgentFrameSubjects {
public:
    static constexpr std::string_view dispatchPrefix = "agent.dispatch.";
    static constexpr std::string_view steerPrefix = "agent.steer.";
    static constexpr std::string_view framesPrefix = "agent.frames.";

    // Blanks and tabs trimmed at both ends; ".", " ", "*", ">", C0 controls and DEL become "_".
    static std::string token(std::string_view text);

    static std::string dispatch(std::string_view userId, std::string_view hostDeviceId);
    static std::string steer(std::string_view userId, std::string_view hostDeviceId);
    static std::string frames(std::string_view userId, std::string_view turnId);

    // The user id a dispatch subject names: its third non-empty piece, or empty
    // when it has fewer than four.
    static std::string userIdOf(std::string_view subject);
};

}  // namespace tamzil::agents
