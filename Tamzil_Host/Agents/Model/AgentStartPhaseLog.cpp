// Start-phase trace lines and the process-wide handle they are written to.
#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"

#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Platform/Text/Utf8Cut.hpp"

#include <cstdio>
#include <mutex>

namespace tamzil::agents {

namespace {

constexpr std::size_t shownTurnIdCharacters = 12;

std::mutex& phaseLogMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<platform::SystemLogHandle>& phaseLogHandle() {
    static std::shared_ptr<platform::SystemLogHandle> handle =
        platform::JournaldSystemLog().makeHandle(std::string(host::RemoteLogger::fallbackSubsystem), "AgentStart");
    return handle;
}

std::string elapsedPart(std::optional<AgentStartClock::time_point> start) {
    if (!start) return {};
    const std::chrono::duration<double> elapsed = AgentStartClock::now() - *start;
    char text[48];
    std::snprintf(text, sizeof text, " dt=%.3fs", elapsed.count());
    return text;
}

std::string detailPart(std::string_view detail) {
    if (detail.empty()) return {};
    std::string part = " ";
    for (const char byte : detail) part.push_back(byte == '\n' || byte == '\r' ? ' ' : byte);
    return part;
}

}  // namespace

std::string agentStartPhaseLine(std::string_view kind, std::string_view turnId, std::string_view phase,
                                std::optional<AgentStartClock::time_point> start, std::string_view detail) {
    std::string line = "[AgentStart ";
    line.append(kind).append(" ").append(platform::Utf8Cut::toCharacters(turnId, shownTurnIdCharacters)).append("] ").append(phase);
    line += elapsedPart(start);
    line += detailPart(detail);
    return line;
}

void logAgentStartPhase(std::string_view kind, std::string_view turnId, std::string_view phase,
                        std::optional<AgentStartClock::time_point> start, std::string_view detail) {
    const std::string line = agentStartPhaseLine(kind, turnId, phase, start, detail);
    std::shared_ptr<platform::SystemLogHandle> handle;
    {
        std::lock_guard guard(phaseLogMutex());
        handle = phaseLogHandle();
    }
    if (handle && handle->isEnabled(platform::SystemLogType::info)) handle->write(platform::SystemLogType::info, line);
}

void useAgentStartPhaseLog(std::shared_ptr<platform::SystemLogHandle> handle) {
    std::lock_guard guard(phaseLogMutex());
    phaseLogHandle() = std::move(handle);
}

}  // namespace tamzil::agents
