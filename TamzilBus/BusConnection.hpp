#pragma once

#include "TamzilBus/BusConnectionConfig.hpp"
#include "TamzilBus/BusConnectionDiagnostics.hpp"
#include "TamzilBus/BusConnectionState.hpp"
#include "TamzilBus/BusLaneFrame.hpp"
#include "TamzilBus/BusMessage.hpp"
#include "TamzilBus/BusStream.hpp"
#include "TamzilBus/DurableHeldFrames.hpp"
#include "TamzilBus/NatsClient.hpp"
#include "Platform/Memory/HeldEntryCost.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tamzil::bus {

using BusSeconds = std::chrono::duration<double>;

// The diagnostics snapshot as log metadata.
BusLogMetadata asMetadata(const BusConnectionDiagnostics& diagnostics);

// Ends a kept subscription made with BusConnection::subscribeDirect when ended or dropped.
class BusSubscriptionHandle {
public:
    BusSubscriptionHandle() = default;
    explicit BusSubscriptionHandle(std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {}
    BusSubscriptionHandle(BusSubscriptionHandle&& other) noexcept : onEnd_(std::exchange(other.onEnd_, {})) {}
    BusSubscriptionHandle& operator=(BusSubscriptionHandle&& other) noexcept {
        if (this != &other) {
            end();
            onEnd_ = std::exchange(other.onEnd_, {});
        }
        return *this;
    }
    BusSubscriptionHandle(const BusSubscriptionHandle&) = delete;
    BusSubscriptionHandle& operator=(const BusSubscriptionHandle&) = delete;
    ~BusSubscriptionHandle() { end(); }

    void end() {
        if (auto onEnd = std::exchange(onEnd_, {})) onEnd();
    }

private:
    std::function<void()> onEnd_;
};

// The host's one connection to the NATS bus: an actor on its own strand. It
// connects with a fresh token, reconnects with back-off, keeps subscriptions
// across reconnects, publishes on ordered and durable lanes, and makes requests.
// Create it with create() and stop() it before letting it go: the connect loop
// keeps the connection alive while it runs.
class BusConnection : public std::enable_shared_from_this<BusConnection> {
public:
    static std::shared_ptr<BusConnection> create(const boost::asio::any_io_executor& executor, BusConnectionConfig config);
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    const std::string& userId() const { return config_.userId; }
    const std::string& deviceId() const { return config_.deviceId; }

    // Lifecycle and waiting. start, kick and signalDrop are handed to the strand and return at once.
    void start();
    void kick(std::string reason);
    boost::asio::awaitable<void> stop();
    boost::asio::awaitable<bool> probe(BusSeconds timeout);
    // Returns when connected, stopped or cancelled; callers check the state afterwards.
    boost::asio::awaitable<void> waitUntilConnected();
    boost::asio::awaitable<bool> waitUntilConnected(BusSeconds timeout);
    // The current state first, then every change.
    BusStream<BusConnectionState> stateStream();
    boost::asio::awaitable<BusConnectionDiagnostics> diagnostics();
    boost::asio::awaitable<BusConnectionState> state();

    // Ends the current connection; a signal naming an older generation is ignored.
    void signalDrop(std::string reason, std::optional<std::int64_t> generation = std::nullopt);

    // Subscriptions. A kept stream survives reconnects and ends only from the consumer's side.
    BusStream<BusMessage> subscribe(std::string subject, std::optional<std::string> queue = std::nullopt);
    // A kept subscription like subscribe(), whose messages go to onMessage straight
    // from their delivery, on the client's thread: onMessage must only hand them on
    // (post or co_spawn). It ends when the handle is ended or dropped.
    BusSubscriptionHandle subscribeDirect(std::string subject, std::optional<std::string> queue,
                                          NatsSubscription::DirectReceiver onMessage);
    // Lives as long as the current connection; at most 32 messages wait unread.
    boost::asio::awaitable<BusStream<BusMessage>> subscribeTransient(std::string subject);
    void finishTransientSubscription(std::string subject);

    // Publishing.
    // A round trip to the server after everything asked of this connection before it: once it
    // returns, the server holds every subscription made before, so what is published next reaches them.
    boost::asio::awaitable<void> flush();
    boost::asio::awaitable<void> publish(std::string subject, std::string payload,
                                         std::optional<BusOutgoingHeaders> headers = std::nullopt);
    // A frame larger than the server takes (its INFO's max_payload) never goes: the lane
    // sends the substitute in its place when one is given and fits, else drops the frame,
    // each with one warning, and goes on with the next.
    // A frame with an audience is asked of the config's audienceCheck as it leaves, and dropped unsent when refused.
    void enqueueOrdered(std::string subject, std::string payload, std::optional<BusOutgoingHeaders> headers = std::nullopt,
                        std::string substituteWhenTooLarge = {}, BusAudience audience = {});
    static constexpr const char* orderedFrameDroppedLine = "bus ordered frame dropped — larger than the server takes";
    static constexpr const char* orderedFrameSubstitutedLine = "bus ordered frame too large — its substitute sent";
    // A frame whose subject the server cannot take (NatsClient::commandLineRefusal: a blank or a
    // line break in it, or a command line longer than the server reads) is dropped likewise; the durable lane, publish, reply and
    // request refuse it without sending (BusError::invalidSubject), and the connection goes on.
    static constexpr const char* orderedFrameRefusedLine = "bus ordered frame dropped — the server cannot take its subject";
    static constexpr const char* durableFrameRefusedLine = "bus durable frame dropped — the server cannot take its subject";
    // Weight of the ordered frames handed over and not yet taken by the client: their bytes and
    // orderedFrameCost each.
    std::size_t orderedBacklogBytes() const;
    // Backpressure for producers that can wait (an agent's output): false while
    // the ordered frames not yet handed to the client stay under
    // orderedBacklogHighBytes; otherwise true, and resume is called once (from
    // any thread) when they fall to orderedBacklogLowBytes or the connection ends.
    bool deferWhileOrderedBacklogged(std::function<void()> resume);
    static constexpr std::size_t orderedBacklogHighBytes = 4u * 1024 * 1024;
    // What a queued ordered frame weighs besides the bytes of its subject, payload and substitute:
    // its slot in the queue and its allocations' bookkeeping, so that many tiny frames count too.
    // The members are LaneFrame's (declared below, which the static_assert there holds to).
    static constexpr std::size_t orderedFrameCost =
        platform::heldEntryCost<std::tuple<std::string, std::string, std::optional<NatsHeaders>, std::string, BusAudience>>(5);
    static constexpr std::size_t orderedBacklogLowBytes = 1u * 1024 * 1024;
    // The lane's budget for stream frames of producers that do not wait (a generation's tokens,
    // a status or list event): past it the host drops them as it does without a bus. Producers
    // that wait stop at the high mark with a frame each, well below it.
    static constexpr std::size_t orderedBacklogCeilingBytes = 16u * 1024 * 1024;
    // Held in the lane, one sent at a time, until a stream acknowledges it; while none does, the
    // frames held weigh at most the config's durableHeldBudgetBytes (the one being sent and those
    // waiting behind it, DurableHeldFrames::frameBytes each). Past the budget waiting frames are
    // dropped, a key's superseded ones first (DurableHeldFrames::hold): durableFramesDroppedLine
    // once, then, once a frame is stored again or the connection stops,
    // durableFramesDroppedCountLine with how many, and durableChangesLostLine for each device that
    // lost the newest item of a key, with how many. A frame with an audience is asked of the
    // config's audienceCheck before each try, and dropped unsent when refused.
    void publishDurable(std::string subject, std::string payload, std::optional<BusOutgoingHeaders> headers = std::nullopt,
                        BusAudience audience = {});
    static constexpr const char* durableFramesDroppedLine =
        "bus durable frames dropped — held frames past their budget, a key's superseded items go first";
    static constexpr const char* durableFramesDroppedCountLine = "bus durable frames dropped while held past their budget";
    static constexpr const char* durableChangesLostLine =
        "bus durable items lost — a device's only copy of a change dropped past the budget";
    // Weight of the durable frames held now: the one being sent and those waiting.
    std::size_t durableHeldBytes() const { return durableHeld_.heldBytes(); }
    // Never held: the caller waits for the stream's answer and gets its failure.
    boost::asio::awaitable<void> publishDurableAwaitingAck(std::string subject, std::string payload,
                                                           std::optional<BusOutgoingHeaders> headers, BusSeconds timeout);

    // Request and reply.
    boost::asio::awaitable<BusMessage> request(std::string subject, std::string payload,
                                               std::optional<BusOutgoingHeaders> headers, BusSeconds timeout,
                                               std::optional<std::string> requestId = std::nullopt);
    boost::asio::awaitable<void> reply(const BusMessage& message, std::string payload,
                                       std::optional<BusOutgoingHeaders> headers = std::nullopt);

    // Tests only: multiplies the real length of back-off sleeps and lane pauses
    // (never the schedule, nor what the log lines report). Call before start().
    void setPauseScaleForTesting(double scale) { pauseScale_ = scale; }

private:
    struct Task {
        std::shared_ptr<boost::asio::cancellation_signal> signal = std::make_shared<boost::asio::cancellation_signal>();
        // Read by direct receivers on the client's threads.
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
        void cancel() const;
    };
    using LaneFrame = BusLaneFrame;
    static_assert(orderedFrameCost == platform::heldEntryCost<LaneFrame>(5), "orderedFrameCost follows the frame's layout");
    enum class LaneOutcome { sent, retry, tooLarge, refused };
    // A lane takes frames in batches: one hand-over carries all that waited.
    using LaneBatch = std::vector<LaneFrame>;
    using LaneChannel = boost::asio::experimental::channel<void(boost::system::error_code, LaneBatch)>;
    struct SubRecord {
        std::string subject;
        std::optional<std::string> queue;
        BusStreamSource<BusMessage> continuation;
        // Set for a direct subscription, whose messages bypass the stream.
        NatsSubscription::DirectReceiver direct;
        std::optional<Task> pump;
        std::shared_ptr<NatsSubscription> busSubscription;
    };
    struct TransientSubscription {
        std::string subject;
        BusStreamSource<BusMessage> continuation;
        std::optional<Task> pump;
        std::shared_ptr<NatsSubscription> busSubscription;
    };
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Id = boost::uuids::uuid;
    // The client of the current connection while the state is connected, readable
    // from any thread so that requests and publishes need no hop onto the strand.
    struct Link {
        std::shared_ptr<NatsClient> client;
        std::int64_t generation = 0;
    };
    // What a request's log lines and failure handling need to know of it.
    struct RequestTrace {
        std::string requestId;
        std::string subject;
        // On the timer clock, as the request's limit is.
        platform::TimerClock::time_point startTime;
        std::int64_t generation = 0;
        int attempt = 1;
    };

    BusConnection(const boost::asio::any_io_executor& executor, BusConnectionConfig config);

    // Everything below runs on the strand.
    void log(BusLogLevel level, const std::string& message, BusLogMetadata metadata) const;
    bool logging() const { return static_cast<bool>(config_.log); }
    Link currentLink() const;
    void resetTransportFailureStreak();
    void setState(BusConnectionState next);
    void spawn(boost::asio::awaitable<void> body, const Task& task);
    boost::asio::awaitable<void> sleepScaled(BusSeconds duration);

    void startOnStrand();
    void kickOnStrand(const std::string& reason);
    boost::asio::awaitable<void> stopOnStrand();
    boost::asio::awaitable<bool> probeOnStrand(BusSeconds timeout);
    boost::asio::awaitable<void> waitConnectedOnStrand(
        platform::TimerClock::time_point until = platform::TimerClock::time_point::max());
    boost::asio::awaitable<bool> waitConnectedForOnStrand(BusSeconds timeout);
    BusConnectionDiagnostics diagnosticsOnStrand() const;
    static boost::asio::awaitable<BusConnectionDiagnostics> diagnosticsCoroutine(std::shared_ptr<BusConnection> self);

    boost::asio::awaitable<void> runLoop(std::shared_ptr<BusConnection> self, Task task);
    boost::asio::awaitable<bool> holdConnection(std::shared_ptr<NatsClient> client);
    NatsClientOptions clientOptions(std::string token) const;
    std::string inboxPrefix() const;
    void installEventHandlers(NatsClient& client, std::int64_t generation);
    void signalDropOnStrand(const std::string& reason, std::optional<std::int64_t> generation);
    void handleServerEvent(const std::string& error, std::int64_t generation);
    void countTransportFailure();

    void subscribeOnStrand(Id id, SubRecord record);
    // A kept subscription as its pump receives it: already sent to the server, or the failure.
    struct KeptOpening {
        BusLogMetadata metadata;
        std::int64_t generation = 0;
        std::shared_ptr<NatsSubscription> subscription;
        std::optional<NatsError> failure;
    };
    void startKeptPump(Id id, SubRecord& record, const std::shared_ptr<NatsClient>& client);
    KeptOpening openKept(const SubRecord& record, const Task& task, const std::shared_ptr<NatsClient>& client);
    boost::asio::awaitable<void> keptPump(std::shared_ptr<BusConnection> self, Task task, Id id, KeptOpening opening);
    boost::asio::awaitable<BusStream<BusMessage>> subscribeTransientOnStrand(std::string subject);
    boost::asio::awaitable<void> transientPump(std::shared_ptr<BusConnection> self, Task task, Id id,
                                               std::shared_ptr<NatsSubscription> subscription);
    void removeTransient(Id id);
    void finishTransientOnStrand(const std::string& subject);
    void finishAllTransientSubscriptions();
    void unsubscribe(Id id);
    void resubscribeAll(const std::shared_ptr<NatsClient>& client);
    void cancelKeptPumps();

    boost::asio::awaitable<void> flushOnStrand();
    void startClientLane();
    void startDurableLane();

    void handOverOrderedOnStrand();
    static std::size_t orderedFrameBytes(const LaneFrame& frame) {
        return frame.subject.size() + frame.payload.size() + frame.substitute.size() + frame.audience.device.size() +
               orderedFrameCost;
    }
    bool audienceAllows(const LaneFrame& frame) const;
    LaneOutcome publishOnClientNow(const LaneFrame& frame);
    bool substituteTooLarge(LaneFrame& frame);
    void logRefusedSubject(const char* line, const std::string& subject, const std::string& error) const;
    static BusError publishFailure(const NatsError& failure);
    void orderedFramesLeft(std::size_t bytes);
    void releaseOrderedDrainWaiters();
    static boost::asio::awaitable<void> laneTask(std::weak_ptr<BusConnection> weak, std::shared_ptr<LaneChannel> channel);
    static boost::asio::awaitable<void> durableLaneTask(std::weak_ptr<BusConnection> weak, std::shared_ptr<LaneChannel> wake);
    void reportDurableDropsOnStrand();
    boost::asio::awaitable<void> sendOnClientLane(LaneFrame frame);
    boost::asio::awaitable<void> sendOnDurableLane(LaneFrame frame);
    void holdDurableOnStrand(LaneFrame frame);
    boost::asio::awaitable<void> publishDurableAwaitingAckOnStrand(std::string subject, std::string payload,
                                                                   std::optional<NatsHeaders> headers, BusSeconds timeout);

    boost::asio::awaitable<Link> awaitLinkOnStrand(std::shared_ptr<BusConnection> self, RequestTrace trace,
                                                   BusSeconds remaining);
    boost::asio::awaitable<void> requestFailedOnStrand(std::shared_ptr<BusConnection> self, RequestTrace trace,
                                                       NatsError failure, bool retryAllowed);
    boost::asio::awaitable<void> publishFailedOnStrand(std::shared_ptr<BusConnection> self, std::string subject,
                                                       std::size_t payloadBytes, NatsError failure, std::int64_t generation);

    const BusConnectionConfig config_;
    Strand strand_;
    double pauseScale_ = 1.0;

    std::shared_ptr<NatsClient> client_;
    std::optional<Task> runTask_;
    std::map<Id, SubRecord> subscriptions_;
    std::map<Id, TransientSubscription> transientSubscriptions_;
    std::map<Id, BusStreamSource<BusConnectionState>> stateContinuations_;
    std::shared_ptr<LaneChannel> laneContinuation_;
    // Wakes the durable lane (an empty batch) when a frame is held; its frames wait in durableHeld_.
    std::shared_ptr<LaneChannel> durableLaneContinuation_;
    // On the strand: durable frames not yet taken by the lane, and what went past the budget
    // since the last count was logged.
    DurableHeldFrames durableHeld_;
    // Ordered frames not yet handed to the lane; a hand-over is posted when the first arrives.
    mutable std::mutex orderedMutex_;
    LaneBatch orderedWaiting_;
    // Bytes of ordered frames queued and not yet handed to the client, and the
    // producers waiting for them to drain; both under orderedMutex_.
    std::size_t orderedBacklogBytes_ = 0;
    std::vector<std::function<void()>> orderedDrainWaiters_;
    std::map<Id, std::shared_ptr<platform::Timer>> connectedWaiters_;
    std::shared_ptr<boost::asio::steady_timer> dropSignal_;
    bool stopped_ = false;
    std::int64_t generation_ = 0;
    BusConnectionState state_ = BusConnectionState::idle();
    // Reset from any thread by a success; counted on the strand.
    std::atomic<std::int64_t> transportFailureStreak_{0};
    mutable std::mutex linkMutex_;
    Link link_;
};

}  // namespace tamzil::bus
