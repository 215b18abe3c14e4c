// The one-line timing trace of a turn's start phases.
#pragma once

#include "Platform/SystemLog/SystemLog.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::agents {

using AgentStartClock = std::chrono::steady_clock;

// "[AgentStart <kind> <first 12 characters of the turn id>] <phase>", then
// " dt=<seconds, three decimals>s" with a start time, then a blank and the
// detail (line feeds and carriage returns as blanks) when it is not empty.
std::string agentStartPhaseLine(std::string_view kind, std::string_view turnId, std::string_view phase,
                                std::optional<AgentStartClock::time_point> start, std::string_view detail);

// Writes the line to the system log as it is, outside the structured logger.
void logAgentStartPhase(std::string_view kind, std::string_view turnId, std::string_view phase,
                        std::optional<AgentStartClock::time_point> start, std::string_view detail);

// The handle the trace goes to (the journal by default); tests put a capturing one in.
void useAgentStartPhaseLog(std::shared_ptr<platform::SystemLogHandle> handle);

}  // namespace tamzil::agents
