// Approval answers written to a sidecar and waiting for its approval_ack.
#pragma once

#include "Tamzil_Host/Agents/Turns/ApprovalRouter.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {
class RemoteLogger;
}

namespace tamzil::agents {
class AgentRun;
}

namespace tamzil::drivers {

// One entry per approval id from the write of the answer until its outcome:
// the sidecar's ack, a failed write, the time-out, the end of the turn or a
// second delivery for the same id. Whoever removes the entry decides the
// outcome, so every delivery returns exactly once. The lock is held only for
// the table itself.
class SidecarApprovalAcks : public std::enable_shared_from_this<SidecarApprovalAcks> {
public:
    // agentName: "claude" or "copilot", the first word of the log texts.
    SidecarApprovalAcks(std::string agentName, std::shared_ptr<host::RemoteLogger> logger, std::chrono::milliseconds timeout);

    // Writes the answer and waits for its outcome: true only when the sidecar
    // acknowledged it with "ok" true. Run it on the main executor.
    static boost::asio::awaitable<bool> deliver(std::shared_ptr<SidecarApprovalAcks> self, std::shared_ptr<agents::AgentRun> run,
                                                std::string approvalId, bool approved, std::string decision,
                                                std::string reason, agents::ApprovalIdentity identity);

    // The sidecar's approval_ack, from the output reader.
    void acknowledged(const std::string& turnId, const std::optional<std::string>& approvalId, bool ok,
                      const std::optional<std::string>& error);
    // Every delivery of the turn still waiting returns false.
    void abandonTurn(const std::string& turnId);

    std::chrono::milliseconds timeout() const { return timeout_; }

    // One approval line: metadata turnId, approvalId, reason, toolCallId, toolName.
    static void logApproval(host::RemoteLogger& logger, const char* level, const std::string& message, const std::string& turnId,
                            const std::string& approvalId, const std::string& reason, const agents::ApprovalIdentity& identity);

private:
    struct Waiter;
    struct Entry {
        std::string turnId;
        std::shared_ptr<Waiter> waiter;
        agents::ApprovalIdentity identity;
    };

    // Removes the entry (with the lock held) and gives the waiter its outcome.
    std::optional<Entry> takeLocked(const std::string& approvalId, bool outcome);
    static void wake(const Entry& entry, bool outcome);
    // The delivery's own ending (failed write, time-out): the outcome someone
    // else gave it, else nothing after ending it with false.
    std::optional<bool> endOwn(const std::string& approvalId, const std::shared_ptr<Waiter>& waiter);
    void log(const char* level, const std::string& what, const std::string& turnId, const std::string& approvalId,
             const std::string& reason, const agents::ApprovalIdentity& identity) const;

    const std::string agentName_;
    const std::shared_ptr<host::RemoteLogger> logger_;
    const std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::map<std::string, Entry> pending_;
};

}  // namespace tamzil::drivers
