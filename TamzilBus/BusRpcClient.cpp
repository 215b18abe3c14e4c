#include "TamzilBus/BusRpcClient.hpp"

#include "TamzilBus/BusConnectionSupport.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilBus/BusWakeReply.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"

#include <algorithm>
#include <chrono>

namespace tamzil::bus {
namespace asio = boost::asio;

namespace {

constexpr BusSeconds minimumWakeBudget{1.0};
constexpr BusSeconds minimumRetryBudget{0.5};
constexpr BusSeconds maximumWakeWait{30.0};
constexpr BusSeconds maximumWakeRequest{35.0};

// On the timer clock, as the requests' limits are.
BusSeconds since(platform::TimerClock::time_point start) {
    return std::chrono::duration_cast<BusSeconds>(platform::TimerClock::now() - start);
}

}  // namespace

BusRpcClient::BusRpcClient(std::shared_ptr<BusConnection> connection, BusClientType identity,
                           std::optional<BusRequestSigner> requestSigner)
    : connection_(std::move(connection)), identity_(identity), requestSigner_(std::move(requestSigner)) {}

BusOutgoingHeaders BusRpcClient::identityHeaders(std::optional<BusOutgoingHeaders> base) const {
    BusOutgoingHeaders headers = base ? std::move(*base) : BusOutgoingHeaders{};
    headers[std::string(BusHeader::fromDevice)] = connection_->deviceId();
    headers[std::string(BusHeader::fromClientType)] = std::string(rawName(identity_));
    return headers;
}

asio::awaitable<BusMessage> BusRpcClient::call(std::string device, std::string method, std::string payload,
                                               std::optional<BusOutgoingHeaders> headers, BusSeconds timeout) const {
    const std::string subject = BusSubjects::rpc(connection_->userId(), device, method);
    std::string requestId = BusConnectionSupport::newUpperUuid();
    if (headers) {
        if (const auto given = headers->find(BusHeader::requestId); given != headers->end()) requestId = given->second;
    }
    BusOutgoingHeaders outgoing = identityHeaders(std::move(headers));
    outgoing[std::string(BusHeader::requestId)] = requestId;
    if (requestSigner_) {
        const BusRequestSigner signer = *requestSigner_;
        auto signerHeaders = co_await signer(device, method, payload);
        if (signerHeaders)
            for (auto& [name, value] : *signerHeaders) outgoing[name] = std::move(value);
    }
    co_return co_await connection_->request(subject, std::move(payload), std::move(outgoing), timeout, requestId);
}

BusRpcClient::WakePlan BusRpcClient::wakePlan(BusSeconds remaining) {
    const BusSeconds wait = std::min(remaining * 0.7, maximumWakeWait);
    return {BusConnectionSupport::wholeMilliseconds(wait), std::min(remaining * 0.8, maximumWakeRequest)};
}

asio::awaitable<BusMessage> BusRpcClient::callWithWake(std::string device, std::string method, std::string payload,
                                                       std::optional<BusOutgoingHeaders> headers,
                                                       BusSeconds timeout) const {
    const auto start = platform::TimerClock::now();
    std::optional<BusMessage> reply;
    bool nobodyAnswered = false;
    try {
        reply = co_await call(device, method, payload, headers, timeout);
    } catch (const BusError& error) {
        if (error.kind() != BusError::Kind::noResponders) throw;
        nobodyAnswered = true;
    }
    if (!nobodyAnswered) co_return std::move(*reply);

    const BusSeconds remaining = timeout - since(start);
    if (remaining <= minimumWakeBudget) throw BusError::timeout();
    const WakePlan plan = wakePlan(remaining);
    const BusMessage wakeReply =
        co_await connection_->request(BusSubjects::wake(connection_->userId(), device),
                                      BusWakeReply::requestBody(plan.waitMs, method), identityHeaders(), plan.wakeTimeout);
    const auto decoded = BusWakeReply::decode(wakeReply.payload);
    if (!decoded || !decoded->online) {
        const std::string reason = decoded && decoded->reason ? *decoded->reason : "no reply";
        throw BusError::application("device did not wake (" + reason + ")", BusErrorCode::timeout);
    }
    const BusSeconds left = timeout - since(start);
    if (left <= minimumRetryBudget) throw BusError::timeout();
    co_return co_await call(std::move(device), std::move(method), std::move(payload), std::move(headers), left);
}

asio::awaitable<void> BusRpcClient::publishDeviceEvent(std::string device, std::string event, std::string payload,
                                                       std::optional<BusOutgoingHeaders> headers) const {
    co_await connection_->publish(BusSubjects::deviceEvent(connection_->userId(), device, event), std::move(payload),
                                  identityHeaders(std::move(headers)));
}

BusOutgoingHeaders BusRpcClient::queueHeaders(std::string coalesceKey, std::string eventId) const {
    BusOutgoingHeaders headers = identityHeaders();
    headers[std::string(BusHeader::coalesceKey)] = std::move(coalesceKey);
    headers[std::string(BusHeader::eventId)] = std::move(eventId);
    return headers;
}

std::string BusRpcClient::enqueueDeviceQueue(std::string device, std::string item, std::string payload,
                                             std::string coalesceKey) const {
    std::string eventId = BusConnectionSupport::newUpperUuid();
    std::string subject = BusSubjects::deviceQueue(connection_->userId(), device, item);
    // The item rides on the device's trust: the lane asks it again as the item leaves.
    connection_->publishDurable(std::move(subject), std::move(payload), queueHeaders(std::move(coalesceKey), eventId),
                                BusAudience::ofDevice(std::move(device)));
    return eventId;
}

asio::awaitable<void> BusRpcClient::enqueueDeviceQueueAcknowledged(std::string device, std::string item,
                                                                   std::string payload, std::string coalesceKey,
                                                                   std::string eventId) const {
    co_await connection_->publishDurableAwaitingAck(BusSubjects::deviceQueue(connection_->userId(), device, item),
                                                    std::move(payload),
                                                    queueHeaders(std::move(coalesceKey), std::move(eventId)),
                                                    acknowledgedQueueTimeout);
}

}  // namespace tamzil::bus
