// The sidecar line protocol: the host's messages to a Node.js sidecar and the sidecar's to the host.
#pragma once

#include "Tamzil_Host/AgentDrivers/SidecarMessage.hpp"
#include "Tamzil_Host/AgentDrivers/SidecarStartMessage.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tamzil::drivers {

// Outgoing messages are JSON objects for AgentRun::writeJSONLine, which frames
// them; optional fields without a value are left out, never written as null.
class SidecarLineCodec {
public:
    static nlohmann::json start(SidecarKind sidecar, const SidecarStartMessage& message);
    static nlohmann::json cancel(const std::string& runId);
    // The cancel message framed as the bytes the engine writes; nothing when
    // the run id cannot be written as JSON.
    static std::optional<std::string> cancelLine(const std::string& runId);
    static nlohmann::json approvalResponse(const std::string& runId, const std::string& approvalId, bool approved,
                                           const std::string& decision, const std::string& reason);
    static nlohmann::json userInputResponse(const std::string& runId, const std::string& requestId,
                                            const nlohmann::json& answers);

    // Attachments in the form each sidecar hands its SDK.
    static nlohmann::json claudeAttachment(const agents::FetchedAttachment& attachment);
    static nlohmann::json copilotAttachment(const agents::FetchedAttachment& attachment);

    // One line of the sidecar's standard output. Nothing for a line that is not
    // a JSON object with a string "type", for a type the host does not know and
    // for an "event" whose event is not an object: such lines change nothing.
    // The run id is not read: one sidecar process serves one turn.
    static std::optional<SidecarMessage> decode(std::string_view line);

    // The "__approval_request__" event with a string "approvalId"; nothing for
    // any other event.
    static std::optional<SidecarApprovalRequest> approvalRequest(const nlohmann::json& event);
    // The "requestId" of a "__user_input_request__" event when it is a string.
    static std::optional<std::string> userInputRequestId(const nlohmann::json& event);
};

}  // namespace tamzil::drivers
