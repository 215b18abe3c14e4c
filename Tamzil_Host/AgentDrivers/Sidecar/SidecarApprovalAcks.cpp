// SidecarApprovalAcks: the approval answer's write, its 5 s wait for the sidecar's ack and every other way it ends.
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarApprovalAcks.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/AgentDrivers/SidecarLineCodec.hpp"
#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::drivers {

namespace asio = boost::asio;

struct SidecarApprovalAcks::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}

    asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> wake;
    // Set, under the table's lock, by whoever removes the entry.
    std::optional<bool> outcome;
};

SidecarApprovalAcks::SidecarApprovalAcks(std::string agentName, std::shared_ptr<host::RemoteLogger> logger,
                                         std::chrono::milliseconds timeout)
    : agentName_(std::move(agentName)), logger_(std::move(logger)), timeout_(timeout) {}

asio::awaitable<bool> SidecarApprovalAcks::deliver(std::shared_ptr<SidecarApprovalAcks> self, std::shared_ptr<agents::AgentRun> run,
                                                   std::string approvalId, bool approved, std::string decision,
                                                   std::string reason, agents::ApprovalIdentity identity) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    const auto waiter = std::make_shared<Waiter>(executor);
    const std::string turnId = run->turnId();
    std::optional<Entry> displaced;
    {
        std::lock_guard guard(self->mutex_);
        // A second delivery for an id whose first still waits ends the first.
        displaced = self->takeLocked(approvalId, false);
        self->pending_[approvalId] = Entry{turnId, waiter, identity};
    }
    if (displaced) wake(*displaced, false);

    const nlohmann::json response = SidecarLineCodec::approvalResponse(turnId, approvalId, approved, decision, reason);
    const bool written = run->writeJSONLine(response);
    run.reset();
    if (!written) {
        const auto given = self->endOwn(approvalId, waiter);
        if (given) co_return *given;
        self->log("error", " approval write failed", turnId, approvalId, "stdin write failed", identity);
        co_return false;
    }
    platform::Timer deadline(executor, "approval ack timeout", self->timeout_);
    boost::system::error_code ignored;
    auto first = co_await (waiter->wake.async_receive(asio::use_awaitable) ||
                           deadline.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    if (first.index() == 0) co_return std::get<0>(first);
    // The ack may have come as the wait ended: its outcome stands.
    const auto given = self->endOwn(approvalId, waiter);
    if (given) co_return *given;
    self->log("error", " approval ack timed out", turnId, approvalId, "no approval_ack in 5s", identity);
    co_return false;
}

void SidecarApprovalAcks::acknowledged(const std::string& turnId, const std::optional<std::string>& approvalId, bool ok,
                                       const std::optional<std::string>& error) {
    if (!approvalId) {
        log("error", " approval_ack has no approvalId", turnId, "", "malformed ack", {});
        return;
    }
    if (ok) {
        std::optional<Entry> entry;
        {
            std::lock_guard guard(mutex_);
            entry = takeLocked(*approvalId, true);
        }
        if (entry) wake(*entry, true);
        return;
    }
    agents::ApprovalIdentity identity;
    {
        std::lock_guard guard(mutex_);
        const auto found = pending_.find(*approvalId);
        if (found != pending_.end()) identity = found->second.identity;
    }
    log("error", " sidecar could not apply approval", turnId, *approvalId, error.value_or("sidecar reported failure"),
                identity);
    std::optional<Entry> entry;
    {
        std::lock_guard guard(mutex_);
        entry = takeLocked(*approvalId, false);
    }
    if (entry) wake(*entry, false);
}

void SidecarApprovalAcks::abandonTurn(const std::string& turnId) {
    std::vector<std::pair<std::string, Entry>> abandoned;
    {
        std::lock_guard guard(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.turnId != turnId) {
                ++it;
                continue;
            }
            it->second.waiter->outcome = false;
            abandoned.emplace_back(it->first, std::move(it->second));
            it = pending_.erase(it);
        }
    }
    for (const auto& [approvalId, entry] : abandoned) {
        log("warning", " approval ack abandoned at turn end", entry.turnId, approvalId, "run finalized", entry.identity);
        wake(entry, false);
    }
}

std::optional<SidecarApprovalAcks::Entry> SidecarApprovalAcks::takeLocked(const std::string& approvalId, bool outcome) {
    const auto found = pending_.find(approvalId);
    if (found == pending_.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    pending_.erase(found);
    entry.waiter->outcome = outcome;
    return entry;
}

void SidecarApprovalAcks::wake(const Entry& entry, bool outcome) {
    entry.waiter->wake.try_send(boost::system::error_code(), outcome);
}

std::optional<bool> SidecarApprovalAcks::endOwn(const std::string& approvalId, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard guard(mutex_);
    if (waiter->outcome) return waiter->outcome;
    const auto found = pending_.find(approvalId);
    if (found != pending_.end() && found->second.waiter == waiter) pending_.erase(found);
    waiter->outcome = false;
    return std::nullopt;
}

void SidecarApprovalAcks::log(const char* level, const std::string& what, const std::string& turnId, const std::string& approvalId,
                              const std::string& reason, const agents::ApprovalIdentity& identity) const {
    logApproval(*logger_, level, agentName_ + what, turnId, approvalId, reason, identity);
}

void SidecarApprovalAcks::logApproval(host::RemoteLogger& logger, const char* level, const std::string& message,
                                      const std::string& turnId, const std::string& approvalId, const std::string& reason,
                                      const agents::ApprovalIdentity& identity) {
    host::LogMetadata metadata = host::LogMetadata::object();
    metadata["turnId"] = turnId;
    metadata["approvalId"] = approvalId;
    metadata["reason"] = reason;
    metadata["toolCallId"] = identity.toolCallId;
    metadata["toolName"] = identity.toolName;
    logger.log(level, "agent", message, metadata);
}

}  // namespace tamzil::drivers
