// The kind-to-driver table and the start entry every driver shares.
#include "Tamzil_Host/Agents/Runs/AgentDriverTable.hpp"

#include "Tamzil_Host/Agents/Model/AgentStartPhaseLog.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"

namespace tamzil::agents {

void AgentDriverTable::add(AgentKind kind, Entry entry) { entries_[static_cast<int>(kind)] = std::move(entry); }

const AgentDriverTable::Entry* AgentDriverTable::find(AgentKind kind) const {
    const auto found = entries_.find(static_cast<int>(kind));
    return found == entries_.end() ? nullptr : &found->second;
}

boost::asio::awaitable<void> AgentDriverTable::startTurn(AgentRunEngine& engine, Entry entry, std::string turnId,
                                                         v1::agent::AgentTurnStart start, std::shared_ptr<AgentEventSink> sink) {
    const auto startTime = AgentStartClock::now();
    const std::string kindName = agentKindName(entry.driver->kind());
    std::string failure;
    try {
        auto starting = engine.start(turnId, std::move(start), std::move(sink), entry.driver);
        co_await std::move(starting);
    } catch (const std::exception& error) {
        failure = error.what();
        logAgentStartPhase(kindName, turnId, "service failed", startTime, "error=" + failure);
        throw;
    }
    logAgentStartPhase(kindName, turnId, entry.startedPhase, startTime, "");
}

}  // namespace tamzil::agents
