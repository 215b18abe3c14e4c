// The host's answer to every agent-turn control frame: start, cancel, approval and user-input responses, and steer.
#pragma once

#include "Tamzil_Host/Agents/Runs/AgentDriverTable.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRunEngine.hpp"
#include "Tamzil_Host/Agents/Turns/ApprovalRouter.hpp"
#include "Tamzil_Host/Agents/Turns/NatsAgentEventSink.hpp"
#include "Tamzil_Host/Agents/Turns/UserInputRouter.hpp"

#include "tamzil/v1/agent/agent_turn.pb.h"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace tamzil::host {
class RemoteLogger;
}

namespace tamzil::agents {

// Errors are BrokerError application errors; the bridge logs them and answers
// nothing, except that a failed start ends with a done frame (exit code 1).
class AgentTurnControl {
public:
    struct Parts {
        std::shared_ptr<AgentRunEngine> engine;
        AgentDriverTable drivers;
        NatsAgentEventSink::Dependencies sinks;
        ApprovalRouter& approvals;
        UserInputRouter& userInputs;
        host::RemoteLogger& logger;
    };

    explicit AgentTurnControl(Parts parts);

    // One dispatch frame, with the session's user id as signed in. Returns once the
    // frame was handled; for a start, once its driver's start entry returned.
    boost::asio::awaitable<void> handleTurnControl(v1::agent::AgentTurnEnvelope envelope, std::string userId);
    boost::asio::awaitable<void> startTurn(const v1::agent::AgentTurnEnvelope& envelope, std::shared_ptr<AgentEventSink> sink);
    void cancelTurn(const v1::agent::AgentTurnEnvelope& envelope);
    boost::asio::awaitable<void> deliverApprovalResponse(v1::agent::AgentTurnApprovalResponse response, std::string turnId);
    void deliverUserInputResponse(const v1::agent::AgentTurnUserInputResponse& response);
    void steerTurn(const std::string& turnId, const std::string& text, const std::string& agent);

    // "accept", "acceptForSession" or "decline" as given (trimmed); else from the approved flag.
    static std::string normalizeApprovalDecision(const v1::agent::AgentTurnApprovalResponse& response);
    // The answers of answers_json: texts and lists of texts by question.
    static nlohmann::json parseUserInputAnswers(const std::string& answersJson);
    // The start echoed back as its acknowledgement, without the provider secrets.
    static std::string acknowledgement(const v1::agent::AgentTurnEnvelope& envelope);

    AgentRunEngine& engine() const { return *parts_.engine; }

private:
    boost::asio::awaitable<void> startSequence(v1::agent::AgentTurnEnvelope envelope, std::string userId);

    Parts parts_;
};

}  // namespace tamzil::agents
