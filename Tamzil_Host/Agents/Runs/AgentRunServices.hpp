// What the run engine needs from the rest of the host, handed in when it is made.
#pragma once

#include "Tamzil_Host/Agents/Model/AgentKindNames.hpp"
#include "Tamzil_Host/Agents/Model/FetchedAttachment.hpp"
#include "Tamzil_Host/Agents/Turns/ApprovalRouter.hpp"
#include "Tamzil_Host/Agents/Turns/UserInputRouter.hpp"

#include "tamzil/v1/common.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::host {
class DiskWorkRunner;
class RemoteLogger;
}

namespace tamzil::agents {

struct AgentRunServices {
    // A strand: the engine's main thread (start, spawn, cancel, the registration tasks).
    boost::asio::any_io_executor mainExecutor;
    // Where each agent process gets the strand its pipes are read on.
    boost::asio::any_io_executor processExecutor;
    // Downloads the attachment descriptions of a turn; never throws.
    std::function<boost::asio::awaitable<std::vector<FetchedAttachment>>(nlohmann::json descriptions, std::string turnId)>
        fetchAttachments;
    // A watch lease on the turn's directory; throws when none can be taken.
    std::function<boost::asio::awaitable<std::string>(v1::Workspace workspace, std::string directory)> acquireWatchLease;
    // Drops a lease (an empty or unknown token does nothing); must not block the caller.
    std::function<void(const std::string& token)> releaseWatchLease;
    // Once per settled run.
    std::function<void(AgentKind kind)> noteAgentActivity;
    // The pending approvals and questions of all turns; the shared routers when null.
    ApprovalRouter* approvalRouter = nullptr;
    UserInputRouter* userInputRouter = nullptr;
    // RemoteLogger::shared() when null.
    std::shared_ptr<host::RemoteLogger> logger;
    // Where a start's workspace check (a stat) runs within its bound; one of the engine's own when none is given.
    std::shared_ptr<host::DiskWorkRunner> diskWork;
    // A start whose sidecar has not acknowledged it this long after the spawn fails (timer "sidecar ack timeout").
    std::chrono::milliseconds sidecarAckTimeout{60'000};
};

}  // namespace tamzil::agents
