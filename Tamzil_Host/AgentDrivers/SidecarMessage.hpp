// The messages a sidecar writes to the host, as the drivers read them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tamzil::drivers {

// Written once when the program has loaded; nothing to read in it.
struct SidecarReady {
    bool operator==(const SidecarReady&) const = default;
};

// The answer to a start or a cancel.
struct SidecarAck {
    bool ok = false;  // true only for the boolean true
    std::optional<std::string> error;

    bool operator==(const SidecarAck&) const = default;
};

// One agent event, relayed or injected by the sidecar.
struct SidecarEvent {
    nlohmann::json event;  // always an object

    bool operator==(const SidecarEvent&) const = default;
};

// The sidecar's confirmation of an approval response, matched by id alone.
struct SidecarApprovalAck {
    std::optional<std::string> approvalId;  // nothing when the sidecar sent none
    bool ok = false;
    std::optional<std::string> error;

    bool operator==(const SidecarApprovalAck&) const = default;
};

// The Claude agent is about to end its turn with this background work live.
struct SidecarBackgroundTasks {
    nlohmann::json tasks = nlohmann::json::array();  // the objects of the list

    bool operator==(const SidecarBackgroundTasks&) const = default;
};

// The run ended.
struct SidecarDone {
    std::int32_t exitCode = 0;
    std::string error;

    bool operator==(const SidecarDone&) const = default;
};

using SidecarMessage = std::variant<SidecarReady, SidecarAck, SidecarEvent, SidecarApprovalAck,
                                    SidecarBackgroundTasks, SidecarDone>;

// An injected "__approval_request__" event, as far as the host registers it.
struct SidecarApprovalRequest {
    std::string approvalId;
    std::string toolCallId;  // empty when not given
    std::string toolName;    // empty when not given

    bool operator==(const SidecarApprovalRequest&) const = default;
};

}  // namespace tamzil::drivers
