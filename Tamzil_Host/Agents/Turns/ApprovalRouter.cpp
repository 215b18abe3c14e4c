// The approval router: pending handlers, delivery and receipts.
#include "Tamzil_Host/Agents/Turns/ApprovalRouter.hpp"

namespace tamzil::agents {

namespace asio = boost::asio;

std::string_view approvalDeliveryStatusText(ApprovalDeliveryStatus status) {
    switch (status) {
        case ApprovalDeliveryStatus::applied: return "applied";
        case ApprovalDeliveryStatus::alreadyApplied: return "already-applied";
        case ApprovalDeliveryStatus::conflict: return "conflict";
        case ApprovalDeliveryStatus::failed: return "failed";
        case ApprovalDeliveryStatus::stale: return "stale";
    }
    return "stale";
}

bool isDelivered(ApprovalDeliveryStatus status) {
    return status == ApprovalDeliveryStatus::applied || status == ApprovalDeliveryStatus::alreadyApplied;
}

ApprovalRouter::ApprovalRouter(host::RemoteLogger& logger, Clock clock) : logger_(logger), clock_(std::move(clock)) {}

ApprovalRouter& ApprovalRouter::shared() {
    static ApprovalRouter router(host::RemoteLogger::shared());
    return router;
}

void ApprovalRouter::registerRequest(const std::string& approvalId, const std::string& turnId, AgentKind agent,
                                     ApprovalIdentity identity, Handler handler) {
    host::LogMetadata metadata = host::LogMetadata::object();
    metadata["approvalId"] = approvalId;
    metadata["turnId"] = turnId;
    metadata["agent"] = agentKindLogText(agent);
    metadata["toolCallId"] = identity.toolCallId;
    metadata["toolName"] = identity.toolName;
    {
        std::lock_guard lock(mutex_);
        pending_[approvalId] = std::move(handler);
        identities_[approvalId] = std::move(identity);
    }
    logger_.log("info", category, "approval request registered", metadata);
}

void ApprovalRouter::unregister(const std::string& approvalId) {
    std::lock_guard lock(mutex_);
    pending_.erase(approvalId);
    identities_.erase(approvalId);
}

asio::awaitable<ApprovalResolution> ApprovalRouter::resolve(std::string approvalId, bool approved, std::string decision,
                                                            std::string reason) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        pruneReceipts();
        if (const auto receipt = completed_.find(approvalId); receipt != completed_.end()) {
            const auto status = receipt->second.decision == decision ? ApprovalDeliveryStatus::alreadyApplied
                                                                     : ApprovalDeliveryStatus::conflict;
            co_return ApprovalResolution{status, receipt->second.decision};
        }
        const auto waiting = pending_.find(approvalId);
        if (waiting == pending_.end()) co_return ApprovalResolution{ApprovalDeliveryStatus::stale, std::nullopt};
        handler = waiting->second;
    }
    const bool reached = co_await deliver(std::move(handler), approved, decision, std::move(reason), logger_);
    if (!reached) co_return ApprovalResolution{ApprovalDeliveryStatus::failed, std::nullopt};
    std::lock_guard lock(mutex_);
    pending_.erase(approvalId);
    recordReceipt(approvalId, decision);
    co_return ApprovalResolution{ApprovalDeliveryStatus::applied, std::nullopt};
}

asio::awaitable<bool> ApprovalRouter::deliver(Handler handler, bool approved, std::string decision, std::string reason,
                                              host::RemoteLogger& logger) {
    std::string failure;
    try {
        const bool reached = co_await handler(approved, std::move(decision), std::move(reason));
        co_return reached;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    host::LogMetadata metadata = host::LogMetadata::object();
    metadata["error"] = failure;
    logger.log("error", category, "approval delivery failed", metadata);
    co_return false;
}

std::optional<ApprovalIdentity> ApprovalRouter::identity(const std::string& approvalId) const {
    std::lock_guard lock(mutex_);
    const auto it = identities_.find(approvalId);
    if (it == identities_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> ApprovalRouter::pendingIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : pending_) ids.push_back(entry.first);
    return ids;
}

std::vector<std::string> ApprovalRouter::receiptIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : completed_) ids.push_back(entry.first);
    return ids;
}

void ApprovalRouter::recordReceipt(const std::string& approvalId, const std::string& decision) {
    completed_[approvalId] = Receipt{decision, clock_()};
    receiptOrder_.push_back(approvalId);
    while (receiptOrder_.size() > maxReceipts) {
        const std::string oldest = receiptOrder_.front();
        receiptOrder_.pop_front();
        completed_.erase(oldest);
        identities_.erase(oldest);
    }
}

void ApprovalRouter::pruneReceipts() {
    const auto cutOff = clock_() - receiptLifetime;
    while (!receiptOrder_.empty()) {
        const auto receipt = completed_.find(receiptOrder_.front());
        if (receipt == completed_.end() || receipt->second.resolvedAt >= cutOff) break;
        identities_.erase(receipt->first);
        completed_.erase(receipt);
        receiptOrder_.pop_front();
    }
}

}  // namespace tamzil::agents
