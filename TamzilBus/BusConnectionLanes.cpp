#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Text/Utf8Cut.hpp"

#include "TamzilBus/BusConnectionSupport.hpp"
#include "TamzilBus/BusHeader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <limits>

namespace tamzil::bus {

namespace asio = boost::asio;
using namespace BusConnectionSupport;

namespace {

constexpr auto durableRequestTimeout = std::chrono::seconds(10);
constexpr double durableFirstPause = 0.5;
constexpr double durableLongestPause = 10.0;
// The ordered lane's pause while publishes keep failing on a connection that still reads connected.
constexpr double orderedFirstPause = 0.05;
constexpr double orderedLongestPause = 2.0;
constexpr std::size_t coalesceKeyLogLength = 120;
constexpr std::size_t refusedSubjectLogLength = 120;

// The acknowledgement of a stream refuses the message only with an "error" object.
std::optional<BusError> acknowledgementError(const std::string& payload) {
    if (payload.empty()) return std::nullopt;
    const auto reply = nlohmann::json::parse(payload, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
    const auto error = reply.find("error");
    if (error == reply.end() || !error->is_object()) return std::nullopt;
    const auto description = error->find("description");
    std::string message = description != error->end() && description->is_string() ? description->get<std::string>()
                                                                                  : "jetstream publish failed";
    return BusError::application(std::move(message), BusErrorCode::internalError);
}

std::string headerValue(const std::optional<BusOutgoingHeaders>& headers, std::string_view name) {
    if (!headers) return {};
    const auto found = headers->find(name);
    return found == headers->end() ? std::string() : found->second;
}

// JetStream's de-duplication header.
constexpr std::string_view jetStreamMessageId = "Nats-Msg-Id";

// The stream stores a frame that is sent again after a lost acknowledgement only
// once when the frame names itself: its event id doubles as the stream's message id.
std::optional<BusOutgoingHeaders> withMessageId(std::optional<BusOutgoingHeaders> headers) {
    const std::string eventId = headerValue(headers, BusHeader::eventId);
    if (eventId.empty() || headers->contains(jetStreamMessageId)) return headers;
    headers->emplace(std::string(jetStreamMessageId), eventId);
    return headers;
}

}  // namespace

asio::awaitable<void> BusConnection::flush() {
    co_await runOn(strand_, flushOnStrand());
}

asio::awaitable<void> BusConnection::flushOnStrand() {
    auto self = shared_from_this();
    // Behind what was handed to the strand before it, such as a subscribe: a caller running on
    // the strand (as one resumed by an earlier call does) would otherwise flush ahead of it.
    co_await asio::post(strand_, asio::use_awaitable);
    if (!client_ || state_.kind() != BusConnectionState::Kind::connected) co_return;
    try {
        co_await client_->flush();
    } catch (const NatsError& failure) {
        log(BusLogLevel::debug, "bus flush failed", {{"error", failure.what()}});
    }
}

// Runs on the caller's executor: a publish on a connected link goes straight to
// the client; only a failure goes through the strand.
asio::awaitable<void> BusConnection::publish(std::string subject, std::string payload, std::optional<BusOutgoingHeaders> headers) {
    const Link link = currentLink();
    if (!link.client) throw BusError::notConnected();
    std::optional<NatsError> failure;
    try {
        link.client->publish(subject, payload, convertHeaders(headers));
    } catch (const NatsError& error) {
        failure = error;
    }
    if (!failure) {
        resetTransportFailureStreak();
        co_return;
    }
    co_await runOn(
        strand_, publishFailedOnStrand(shared_from_this(), std::move(subject), payload.size(), *failure, link.generation));
    throw publishFailure(*failure);
}

// A subject the server cannot take is the message's fault, not the connection's.
BusError BusConnection::publishFailure(const NatsError& failure) {
    if (failure.isInvalidSubject()) return BusError::invalidSubject(failure.what());
    return BusError::transport(failure.what(), failure.status());
}

asio::awaitable<void> BusConnection::publishFailedOnStrand(std::shared_ptr<BusConnection>, std::string subject,
                                                           std::size_t payloadBytes, NatsError failure,
                                                           std::int64_t generation) {
    log(BusLogLevel::warning, "bus publish failed",
        {{"subject", platform::Utf8Cut::forLog(subject, refusedSubjectLogLength)},
         {"subjectBytes", decimal(static_cast<std::int64_t>(subject.size()))},
         {"payloadBytes", decimal(static_cast<std::int64_t>(payloadBytes))},
         {"generation", decimal(generation_)},
         {"error", failure.what()}});
    // A client of an earlier connection says nothing about the current one.
    if (failure.isClosedConnection())
        signalDropOnStrand("publish on closed client", generation);
    else if (!failure.isMaxPayload() && !failure.isInvalidSubject() &&
             generation == generation_)  // the message's fault, or an old connection's
        countTransportFailure();
    co_return;
}

void BusConnection::startClientLane() {
    if (laneContinuation_) return;
    laneContinuation_ = std::make_shared<LaneChannel>(strand_, std::numeric_limits<std::size_t>::max());
    asio::co_spawn(strand_, laneTask(weak_from_this(), laneContinuation_), asio::detached);
}

void BusConnection::startDurableLane() {
    if (durableLaneContinuation_) return;
    // One wake-up waiting is enough: the lane takes every held frame before it waits again.
    durableLaneContinuation_ = std::make_shared<LaneChannel>(strand_, 1);
    asio::co_spawn(strand_, durableLaneTask(weak_from_this(), durableLaneContinuation_), asio::detached);
}

// One frame at a time, in the order handed over. The lane holds the connection
// only while it works on a batch, so an idle lane does not keep it alive.
asio::awaitable<void> BusConnection::laneTask(std::weak_ptr<BusConnection> weak, std::shared_ptr<LaneChannel> channel) {
    for (;;) {
        boost::system::error_code closed;
        LaneBatch batch = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, closed));
        if (closed) co_return;
        const auto self = weak.lock();
        if (!self) co_return;
        for (auto& frame : batch) {
            const std::size_t bytes = orderedFrameBytes(frame);
            try {
                if (self->audienceAllows(frame) && self->publishOnClientNow(frame) != LaneOutcome::sent)
                    co_await self->sendOnClientLane(std::move(frame));
            } catch (const std::exception& failure) {
                self->log(BusLogLevel::error, "bus lane frame failed", {{"error", failure.what()}});
            }
            self->orderedFramesLeft(bytes);
        }
    }
}

// The held frames one at a time, oldest first; like the ordered lane, it holds the
// connection only while it sends.
asio::awaitable<void> BusConnection::durableLaneTask(std::weak_ptr<BusConnection> weak, std::shared_ptr<LaneChannel> wake) {
    for (;;) {
        {
            const auto self = weak.lock();
            if (!self) co_return;
            while (!self->durableHeld_.empty()) {
                auto taken = self->durableHeld_.take();
                try {
                    co_await self->sendOnDurableLane(std::move(taken.frame));
                } catch (const std::exception& failure) {
                    self->log(BusLogLevel::error, "bus lane frame failed", {{"error", failure.what()}});
                }
                self->durableHeld_.finished(taken.bytes);
            }
        }
        boost::system::error_code closed;
        co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, closed));
        if (closed) co_return;
    }
}

// The one being sent stays, as the stream may be storing it now.
void BusConnection::holdDurableOnStrand(LaneFrame frame) {
    const bool droppingBefore = durableHeld_.hasDrops();
    durableHeld_.hold(std::move(frame));
    if (!droppingBefore && durableHeld_.hasDrops())
        log(BusLogLevel::warning, durableFramesDroppedLine,
            {{"budgetBytes", decimal(static_cast<std::int64_t>(config_.durableHeldBudgetBytes))},
             {"heldBytes", decimal(static_cast<std::int64_t>(durableHeld_.heldBytes()))},
             {"generation", decimal(generation_)}});
    if (!durableHeld_.empty()) durableLaneContinuation_->try_send(boost::system::error_code{}, LaneBatch{});
}

void BusConnection::reportDurableDropsOnStrand() {
    if (!durableHeld_.hasDrops()) return;
    const DurableHeldFrames::Drops drops = durableHeld_.takeDrops();
    const std::string budget = decimal(static_cast<std::int64_t>(config_.durableHeldBudgetBytes));
    log(BusLogLevel::warning, durableFramesDroppedCountLine,
        {{"dropped", decimal(static_cast<std::int64_t>(drops.total()))},
         {"superseded", decimal(static_cast<std::int64_t>(drops.superseded))},
         {"lost", decimal(static_cast<std::int64_t>(drops.lost()))},
         {"budgetBytes", budget},
         {"generation", decimal(generation_)}});
    // No item on the wire tells a phone of the hole: this line is the one record of it.
    for (const auto& [device, lost] : drops.lostByDevice)
        log(BusLogLevel::warning, durableChangesLostLine,
            {{"deviceId", device},
             {"lost", decimal(static_cast<std::int64_t>(lost))},
             {"budgetBytes", budget},
             {"generation", decimal(generation_)}});
}

bool BusConnection::audienceAllows(const LaneFrame& frame) const {
    return frame.audience.grant == BusAudience::Grant::none || !config_.audienceCheck || config_.audienceCheck(frame.audience, frame.subject);
}

// The common case without a coroutine frame per message: connected, the client takes it.
BusConnection::LaneOutcome BusConnection::publishOnClientNow(const LaneFrame& frame) {
    if (stopped_ || !client_ || state_.kind() != BusConnectionState::Kind::connected) return LaneOutcome::retry;
    // The server would refuse it, or end the connection over it, every time.
    if (!client_->fits(frame.payload.size(), frame.headers)) return LaneOutcome::tooLarge;
    try {
        client_->publish(frame.subject, frame.payload, frame.headers);
        return LaneOutcome::sent;
    } catch (const NatsError& failure) {
        if (failure.isInvalidSubject()) return LaneOutcome::refused;
        return failure.isMaxPayload() ? LaneOutcome::tooLarge : LaneOutcome::retry;
    }
}

void BusConnection::logRefusedSubject(const char* line, const std::string& subject, const std::string& error) const {
    log(BusLogLevel::warning, line,
        {{"subject", platform::Utf8Cut::forLog(subject, refusedSubjectLogLength)},
         {"subjectBytes", decimal(static_cast<std::int64_t>(subject.size()))},
         {"generation", decimal(generation_)},
         {"error", error}});
}

// Puts the substitute in the payload's place; false when there is none and the frame is dropped.
bool BusConnection::substituteTooLarge(LaneFrame& frame) {
    const bool substituted = !frame.substitute.empty();
    log(BusLogLevel::warning, substituted ? orderedFrameSubstitutedLine : orderedFrameDroppedLine,
        {{"subject", frame.subject},
         {"payloadBytes", decimal(static_cast<std::int64_t>(frame.payload.size()))},
         {"maxPayload", decimal(client_ ? client_->maxPayload() : 0)},
         {"generation", decimal(generation_)}});
    frame.payload = std::exchange(frame.substitute, std::string());
    return substituted;
}

// Frames queue here and cross to the strand in batches: while the lane is busy,
// everything queued meanwhile goes over in one hop.
void BusConnection::enqueueOrdered(std::string subject, std::string payload, std::optional<BusOutgoingHeaders> headers,
                                   std::string substituteWhenTooLarge, BusAudience audience) {
    LaneFrame frame{std::move(subject), std::move(payload), convertHeaders(headers), std::move(substituteWhenTooLarge),
                    std::move(audience)};
    {
        std::lock_guard lock(orderedMutex_);
        orderedBacklogBytes_ += orderedFrameBytes(frame);
        orderedWaiting_.push_back(std::move(frame));
        if (orderedWaiting_.size() > 1) return;
    }
    asio::post(strand_, [self = shared_from_this()] { self->handOverOrderedOnStrand(); });
}

void BusConnection::handOverOrderedOnStrand() {
    LaneBatch batch;
    {
        std::lock_guard lock(orderedMutex_);
        batch.swap(orderedWaiting_);
    }
    if (batch.empty()) return;
    if (laneContinuation_ && laneContinuation_->try_send(boost::system::error_code{}, std::move(batch))) return;
    std::size_t dropped = 0;
    for (const auto& frame : batch) dropped += orderedFrameBytes(frame);
    orderedFramesLeft(dropped);
}

std::size_t BusConnection::orderedBacklogBytes() const {
    std::lock_guard lock(orderedMutex_);
    return orderedBacklogBytes_;
}

bool BusConnection::deferWhileOrderedBacklogged(std::function<void()> resume) {
    std::lock_guard lock(orderedMutex_);
    if (orderedBacklogBytes_ <= orderedBacklogHighBytes) return false;
    orderedDrainWaiters_.push_back(std::move(resume));
    return true;
}

void BusConnection::orderedFramesLeft(std::size_t bytes) {
    {
        std::lock_guard lock(orderedMutex_);
        orderedBacklogBytes_ -= std::min(bytes, orderedBacklogBytes_);
        if (orderedBacklogBytes_ > orderedBacklogLowBytes || orderedDrainWaiters_.empty()) return;
    }
    releaseOrderedDrainWaiters();
}

// Outside the lock: a waiter may queue frames again at once.
void BusConnection::releaseOrderedDrainWaiters() {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(orderedMutex_);
        waiters.swap(orderedDrainWaiters_);
    }
    for (auto& resume : waiters) resume();
}

asio::awaitable<void> BusConnection::sendOnClientLane(LaneFrame frame) {
    double pause = orderedFirstPause;
    for (;;) {
        if (stopped_) co_return;
        if (!client_ || state_.kind() != BusConnectionState::Kind::connected) {
            co_await waitConnectedOnStrand();
            continue;
        }
        // Asked again after every wait: the audience may have lost its right meanwhile.
        if (!audienceAllows(frame)) co_return;
        const LaneOutcome outcome = publishOnClientNow(frame);
        if (outcome == LaneOutcome::sent) co_return;
        if (outcome == LaneOutcome::refused) {
            // Sending it again never helps, and waiting would stop every later frame.
            const auto refusal = NatsClient::commandLineRefusal(frame.subject, {}, frame.payload.size(), frame.headers);
            logRefusedSubject(orderedFrameRefusedLine, frame.subject, refusal.value_or("refused by the client"));
            co_return;
        }
        if (outcome == LaneOutcome::tooLarge) {
            // Waiting would stop every later frame for good.
            if (!substituteTooLarge(frame)) co_return;
            continue;
        }
        // The connection will be found dead and rebuilt; the frame waits for it.
        co_await sleepScaled(BusSeconds(pause));
        pause = std::min(pause * 2, orderedLongestPause);
    }
}

void BusConnection::publishDurable(std::string subject, std::string payload, std::optional<BusOutgoingHeaders> headers,
                                   BusAudience audience) {
    const std::string eventId = headerValue(headers, BusHeader::eventId);
    const std::string coalesceKey = platform::Utf8Cut::forLog(headerValue(headers, BusHeader::coalesceKey), coalesceKeyLogLength);
    asio::post(strand_, [self = shared_from_this(), eventId, coalesceKey,
                         frame = LaneFrame{std::move(subject), std::move(payload),
                                           convertHeaders(withMessageId(std::move(headers))), {},
                                           std::move(audience)}]() mutable {
        self->log(BusLogLevel::debug, "bus durable publish enqueued",
                  {{"subject", frame.subject},
                   {"payloadBytes", decimal(static_cast<std::int64_t>(frame.payload.size()))},
                   {"eventId", eventId},
                   {"coalesceKey", coalesceKey},
                   {"generation", decimal(self->generation_)}});
        if (!self->durableLaneContinuation_) return;
        self->holdDurableOnStrand(std::move(frame));
    });
}

asio::awaitable<void> BusConnection::sendOnDurableLane(LaneFrame frame) {
    if (stopped_) co_return;
    const std::string payloadBytes = decimal(static_cast<std::int64_t>(frame.payload.size()));
    double pause = durableFirstPause;
    for (;;) {
        while (state_.kind() != BusConnectionState::Kind::connected) {
            co_await waitConnectedOnStrand();
            if (stopped_) co_return;
        }
        // Asked before every try: a frame can wait here for minutes while no stream takes it.
        if (!audienceAllows(frame)) co_return;
        std::string failureText;
        bool noStream = false;
        try {
            const BusMessage reply = co_await client_->request(frame.subject, frame.payload, frame.headers, durableRequestTimeout);
            if (const auto refusal = acknowledgementError(reply.payload)) {
                failureText = refusal->what();
            } else {
                resetTransportFailureStreak();
                log(BusLogLevel::debug, "bus durable publish acked",
                    {{"subject", frame.subject}, {"payloadBytes", payloadBytes}, {"generation", decimal(generation_)}});
                reportDurableDropsOnStrand();
                co_return;
            }
        } catch (const NatsError& failure) {
            if (failure.isInvalidSubject()) {
                logRefusedSubject(durableFrameRefusedLine, frame.subject, failure.what());
                co_return;
            }
            if (failure.isMaxPayload()) {
                log(BusLogLevel::warning, "bus durable frame dropped — larger than the server takes",
                    {{"subject", frame.subject}, {"payloadBytes", payloadBytes}, {"generation", decimal(generation_)}});
                co_return;
            }
            failureText = failure.what();
            // No stream captures the subject: the server answered, so the connection is sound.
            noStream = failure.isNoResponders();
        }
        log(BusLogLevel::warning, "bus durable publish failed; retrying",
            {{"subject", frame.subject},
             {"payloadBytes", payloadBytes},
             {"generation", decimal(generation_)},
             {"backoffSeconds", fixed(pause, 2)},
             {"error", failureText}});
        if (!noStream) countTransportFailure();
        co_await sleepScaled(BusSeconds(pause));
        if (stopped_) co_return;
        pause = std::min(pause * 2, durableLongestPause);
    }
}

asio::awaitable<void> BusConnection::publishDurableAwaitingAck(std::string subject, std::string payload,
                                                               std::optional<BusOutgoingHeaders> headers, BusSeconds timeout) {
    co_await runOn(strand_,
                   publishDurableAwaitingAckOnStrand(std::move(subject), std::move(payload),
                                                     convertHeaders(withMessageId(std::move(headers))), timeout));
}

asio::awaitable<void> BusConnection::publishDurableAwaitingAckOnStrand(std::string subject, std::string payload,
                                                                       std::optional<NatsHeaders> headers, BusSeconds timeout) {
    auto self = shared_from_this();
    if (!client_ || state_.kind() != BusConnectionState::Kind::connected) throw BusError::notConnected();
    const auto client = client_;
    std::optional<NatsError> failure;
    try {
        const BusMessage reply = co_await client->request(
            subject, std::move(payload), std::move(headers),
            std::chrono::duration_cast<std::chrono::milliseconds>(timerDuration(timeout)));
        if (auto refusal = acknowledgementError(reply.payload)) throw *refusal;
        co_return;
    } catch (const NatsError& error) {
        failure = error;
    }
    if (failure->isInvalidSubject()) throw BusError::invalidSubject(failure->what());
    if (failure->isTimeout()) {
        countTransportFailure();
        throw BusError::timeout();
    }
    if (failure->isNoResponders()) {
        transportFailureStreak_ = 0;
        throw BusError::application("no stream captures " + subject, BusErrorCode::unavailable);
    }
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) throw cancellationError();
    countTransportFailure();
    throw BusError::transport(failure->what(), failure->status());
}

}  // namespace tamzil::bus
