// Pending approval requests of running turns, and receipts of the answers delivered.
#pragma once

#include "Tamzil_Host/Agents/Model/AgentKindNames.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::agents {

// Which tool call an approval is about.
struct ApprovalIdentity {
    std::string toolCallId;
    std::string toolName;
};

enum class ApprovalDeliveryStatus { applied, alreadyApplied, conflict, failed, stale };

// "applied", "already-applied", "conflict", "failed" or "stale".
std::string_view approvalDeliveryStatusText(ApprovalDeliveryStatus status);
// "applied" and "already-applied" reached the agent.
bool isDelivered(ApprovalDeliveryStatus status);

struct ApprovalResolution {
    ApprovalDeliveryStatus status = ApprovalDeliveryStatus::stale;
    // The decision of the receipt that judged the answer ("already-applied", "conflict").
    std::optional<std::string> receiptDecision;
};

// Answers are matched by approval id alone. A delivered answer leaves a receipt,
// so a repeat is recognised and a contradiction refused; at most maxReceipts are
// kept, and receipts older than receiptLifetime go at the next answer. Guarded by
// one lock, never held while a handler runs (other calls go on meanwhile).
class ApprovalRouter {
public:
    // Delivers (approved, decision, reason) to the agent; true when it got there.
    using Handler = std::function<boost::asio::awaitable<bool>(bool approved, std::string decision, std::string reason)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t maxReceipts = 512;
    static constexpr std::chrono::seconds receiptLifetime{1800};
    static constexpr const char* category = "agent";

    explicit ApprovalRouter(host::RemoteLogger& logger, Clock clock = &std::chrono::steady_clock::now);
    static ApprovalRouter& shared();

    ApprovalRouter(const ApprovalRouter&) = delete;
    ApprovalRouter& operator=(const ApprovalRouter&) = delete;

    // Replaces an earlier handler and identity of the id; a receipt of the id stays.
    void registerRequest(const std::string& approvalId, const std::string& turnId, AgentKind agent,
                         ApprovalIdentity identity, Handler handler);
    void unregister(const std::string& approvalId);
    boost::asio::awaitable<ApprovalResolution> resolve(std::string approvalId, bool approved, std::string decision,
                                                       std::string reason);

    std::optional<ApprovalIdentity> identity(const std::string& approvalId) const;
    std::vector<std::string> pendingIds() const;
    std::vector<std::string> receiptIds() const;

private:
    struct Receipt {
        std::string decision;
        std::chrono::steady_clock::time_point resolvedAt;
    };

    // Each with the lock held.
    void recordReceipt(const std::string& approvalId, const std::string& decision);
    void pruneReceipts();
    static boost::asio::awaitable<bool> deliver(Handler handler, bool approved, std::string decision, std::string reason,
                                                host::RemoteLogger& logger);

    host::RemoteLogger& logger_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> pending_;
    std::map<std::string, Receipt> completed_;
    std::deque<std::string> receiptOrder_;
    std::map<std::string, ApprovalIdentity> identities_;
};

}  // namespace tamzil::agents
