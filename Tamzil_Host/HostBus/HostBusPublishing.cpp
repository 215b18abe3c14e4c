// HostBus: what services send on the session on their own initiative, and the pushed-code reports.
#include "Tamzil_Host/HostBus/HostBus.hpp"

#include "Platform/Text/Utf8Cut.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tamzil/v1/agent/agent.pb.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace tamzil::host {

namespace asio = boost::asio;
namespace agent = v1::agent;

namespace {

constexpr std::size_t loggedKeyLength = 120;

// None for an empty map.
std::optional<bus::BusOutgoingHeaders> outgoing(const BusHeaders& headers) {
    if (headers.empty()) return std::nullopt;
    return bus::BusOutgoingHeaders(headers.begin(), headers.end());
}

std::string outboxKey(const agent::PushedCodeEvent& event) {
    if (!event.has_context()) return {};
    return event.context().event_id();
}

// The device token of a device-event subject ("device.event.<user>.<device>..."); none for any other subject.
std::optional<std::string_view> addressedDevice(std::string_view subject) {
    constexpr std::string_view prefix = "device.event.";
    if (!subject.starts_with(prefix)) return std::nullopt;
    subject.remove_prefix(prefix.size());
    const auto userEnd = subject.find('.');
    if (userEnd == std::string_view::npos) return std::nullopt;
    subject.remove_prefix(userEnd + 1);
    return subject.substr(0, subject.find('.'));
}

}  // namespace

bool HostBus::mayReach(const std::string& userId, std::string_view deviceId, std::string_view what) const {
    if (!deps_.deviceTrusted || deps_.deviceTrusted(userId, std::string(deviceId))) return true;
    note("debug", "publish dropped — device not trusted", "event", std::string(what), "deviceId", std::string(deviceId));
    return false;
}

void HostBus::noteTrustEnded(const std::string& deviceId, const std::string& userId) {
    std::lock_guard lock(trustEndedLock_);
    trustEnded_.emplace(userId, deviceId);
}

bool HostBus::trustEndedHere(const std::string& userId, const std::string& deviceId) const {
    std::lock_guard lock(trustEndedLock_);
    return trustEnded_.contains({userId, deviceId});
}

bool HostBus::revoked(const std::string& userId, const std::string& deviceId) const {
    return trustEndedHere(userId, deviceId) && deps_.deviceTrusted && !deps_.deviceTrusted(userId, deviceId);
}

// A frame in a lane passed the check when it was handed over: unless the device's trust has
// ended, or its revocation was asked, since this host started, it still passes without asking
// the trusted list on the connection's strand.
bool HostBus::mayLeave(const std::string& userId, const bus::BusAudience& audience, std::string_view subject) const {
    if (audience.grant == bus::BusAudience::Grant::none || !trustEndedHere(userId, audience.device)) return true;
    return audienceMayHave(userId, audience, subject);
}

bool HostBus::audienceMayHave(const std::string& userId, const bus::BusAudience& audience, std::string_view what) const {
    using Grant = bus::BusAudience::Grant;
    if (audience.grant == Grant::device) return mayReach(userId, audience.device, what);
    if (audience.grant != Grant::serviceCall || !revoked(userId, audience.device)) return true;
    note("debug", "publish dropped — device not trusted", "event", std::string(what), "deviceId", audience.device);
    return false;
}

asio::awaitable<void> HostBus::publishStream(std::string userId, std::string subject, std::string payload,
                                             BusHeaders headers) {
    co_await sendStream(StreamGrant::deviceTrust, std::move(userId), std::move(subject), std::move(payload),
                        std::move(headers));
}

asio::awaitable<void> HostBus::publishServiceStream(std::string userId, std::string subject, std::string payload,
                                                    BusHeaders headers) {
    co_await sendStream(StreamGrant::serviceCall, std::move(userId), std::move(subject), std::move(payload),
                        std::move(headers));
}

asio::awaitable<void> HostBus::sendStream(StreamGrant grant, std::string userId, std::string subject,
                                          std::string payload, BusHeaders headers) {
    std::shared_ptr<bus::BusConnection> connection;
    std::optional<std::string> active;
    {
        std::lock_guard lock(lock_);
        connection = session_.connection;
        active = activeUserId_;
    }
    if (!connection) {
        note("warning", "stream publish dropped — bus down", "subject", subject);
        co_return;
    }
    if (active != userId) {
        note("warning", "stream publish dropped — user changed", "subject", subject);
        co_return;
    }
    bus::BusAudience audience;
    if (const auto device = addressedDevice(subject)) {
        audience.device = std::string(*device);
        audience.grant = grant == StreamGrant::serviceCall ? bus::BusAudience::Grant::serviceCall : bus::BusAudience::Grant::device;
        if (!audienceMayHave(userId, audience, subject)) co_return;
    }
    // Producers that wait stop at the lane's high mark; a frame of one that does not wait goes
    // within the ceiling, past it lost as without a bus.
    if (const auto backlog = connection->orderedBacklogBytes(); backlog > bus::BusConnection::orderedBacklogCeilingBytes) {
        if (mayNoteStreamBacklogDrop())
            note("warning", "stream publish dropped — bus backlogged", "subject", subject, "backlogBytes", backlog);
        co_return;
    }
    auto outgoingHeaders = outgoing(headers);
    connection->enqueueOrdered(std::move(subject), std::move(payload), std::move(outgoingHeaders), {}, std::move(audience));
}

bool HostBus::mayNoteStreamBacklogDrop() {
    const auto now = platform::TimerClock::now().time_since_epoch().count();
    const auto interval = std::chrono::duration_cast<platform::TimerClock::duration>(streamBacklogDropLogInterval).count();
    auto last = streamBacklogDropSaidAt_.load(std::memory_order_relaxed);
    if (last != neverSaid && now - last < interval) return false;
    // Of frames dropped at the same moment on several threads, one says it.
    return streamBacklogDropSaidAt_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

bool HostBus::deferWhileStreamBacklogged(std::function<void()> resume) {
    const auto connection = this->connection();
    return connection && connection->deferWhileOrderedBacklogged(std::move(resume));
}

asio::awaitable<void> HostBus::publish(std::string subject, std::string payload, BusHeaders headers) {
    const auto connection = this->connection();
    if (!connection) throw bus::BusError::notConnected();
    // A failure, so that what publishes this way (a preview pipe) ends at once.
    const std::string user = activeUserId().value_or("");
    if (const auto device = addressedDevice(subject); device && !mayReach(user, *device, subject))
        throw bus::BusError::application(deviceNotTrustedText, bus::BusErrorCode::permission);
    auto outgoingHeaders = outgoing(headers);
    co_await connection->publish(std::move(subject), std::move(payload), std::move(outgoingHeaders));
}

asio::awaitable<void> HostBus::publishDeviceEvent(std::string userId, std::string deviceId, std::string event,
                                                  std::string payload) {
    co_await sendDeviceEvent(std::move(userId), std::move(deviceId), std::move(event), std::move(payload), true);
}

asio::awaitable<void> HostBus::publishTrustChange(std::string userId, std::string deviceId, std::string event,
                                                  std::string payload) {
    co_await sendDeviceEvent(std::move(userId), std::move(deviceId), std::move(event), std::move(payload), false);
}

asio::awaitable<void> HostBus::sendDeviceEvent(std::string userId, std::string deviceId, std::string event,
                                               std::string payload, bool onlyIfTrusted) {
    std::shared_ptr<bus::BusRpcClient> client;
    {
        std::lock_guard lock(lock_);
        if (activeUserId_ == userId) client = rpcClient_;
    }
    if (!client) {
        note("warning", "device event dropped — bus down or user changed", "event", event);
        co_return;
    }
    if (onlyIfTrusted && !mayReach(userId, deviceId, event)) co_return;
    try {
        co_await client->publishDeviceEvent(std::move(deviceId), event, std::move(payload));
    } catch (const std::exception& failure) {
        note("warning", "device event publish failed", "event", event, "error", failure.what());
    }
}

asio::awaitable<void> HostBus::publishDeviceQueue(std::string userId, std::string deviceId, std::string item,
                                                  std::string payload, std::string coalescingKey) {
    std::shared_ptr<bus::BusRpcClient> client;
    std::optional<std::string> active;
    {
        std::lock_guard lock(lock_);
        client = rpcClient_;
        active = activeUserId_;
    }
    if (!client) {
        note("warning", "queue publish dropped — signed out", "event", item);
        co_return;
    }
    if (active != userId) {
        note("warning", "queue publish dropped — user changed", "event", item);
        co_return;
    }
    if (!mayReach(userId, deviceId, item)) co_return;
    const auto payloadBytes = static_cast<std::int64_t>(payload.size());
    const std::string loggedKey = platform::Utf8Cut::forLog(coalescingKey, loggedKeyLength);
    const std::string eventId = client->enqueueDeviceQueue(deviceId, item, std::move(payload), std::move(coalescingKey));
    note("debug", "queue publish enqueued", "event", item, "eventId", eventId, "deviceId", deviceId, "payloadBytes", payloadBytes, "coalesceKey", loggedKey);
    co_return;
}

asio::awaitable<bool> HostBus::publishUsageReport(std::string userId, std::string deviceId, std::string reportBytes) {
    std::shared_ptr<bus::BusConnection> connection;
    {
        std::lock_guard lock(lock_);
        if (activeUserId_ == userId) connection = session_.connection;
    }
    if (!connection) {
        noteIn("agent-usage-report", "warning", "usage report dropped — bus down or user changed", "deviceId", deviceId);
        co_return false;
    }
    co_await connection->publish(bus::BusSubjects::usageReport(userId, deviceId), std::move(reportBytes));
    co_return true;
}

asio::awaitable<void> HostBus::queuePushedCodeReport(agent::PushedCodeEvent event, std::string userId,
                                                     std::string deviceId) {
    agent::UsageReport report;
    report.set_user_id(userId);
    report.set_device_id(deviceId);
    report.set_machine_id(hostFingerprint());
    report.set_captured_at_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    *report.mutable_push_buckets() = event.commits();
    const std::string key = outboxKey(event);
    *report.add_push_events() = std::move(event);
    std::string bytes;
    if (!report.SerializeToString(&bytes)) throw std::runtime_error("failed to encode the pushed-code report");
    if (!deps_.outbox) throw std::runtime_error("no push-report outbox");
    co_await deps_.outbox->enqueue(key, std::move(userId), std::move(bytes));
}

asio::awaitable<bool> HostBus::sendPushedCodeReport(std::string userId, std::string key, std::string reportBytes) {
    std::shared_ptr<bus::BusConnection> connection;
    {
        std::lock_guard lock(lock_);
        if (activeUserId_ && *activeUserId_ == userId) connection = session_.connection;
    }
    if (!connection) co_return false;
    const auto report = proto::decode<agent::UsageReport>(reportBytes);
    const auto timeout = std::chrono::duration<double>(deps_.timing.pushedCodeRequestTimeout).count();
    const bus::BusMessage reply = co_await connection->request(bus::BusSubjects::usageReport(userId, report.device_id()),
                                                               std::move(reportBytes), std::nullopt,
                                                               bus::BusSeconds(timeout));
    const auto response = proto::decode<agent::UsageReportResponse>(reply.payload);
    for (const auto& receipt : response.push_receipts()) {
        if (receipt.event_id() != key) continue;
        const auto status = receipt.status();
        if (status != agent::PushEventReceipt::SAVED && status != agent::PushEventReceipt::DISCARDED) co_return false;
        const char* saved = status == agent::PushEventReceipt::SAVED ? "true" : "false";
        noteIn("pushed-code", "info", "shipping report acknowledged", "eventId", key, "saved", saved);
        co_return true;
    }
    co_return false;
}

}  // namespace tamzil::host
