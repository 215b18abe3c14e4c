// The RPC server's budget of work in flight: handlers at once, reply bytes held, and bounded queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace tamzil::bus {

// One lane's bounds in the budget below (`BusRpcBudget::Limits`); outside the class so that
// the class's own constants can leave the time bound at its default.
struct BusRpcBudgetLimits {
    // Past this a caller may well have stopped waiting: a request still queued then is
    // refused while its caller can still hear it, and never carried out late.
    static constexpr std::chrono::milliseconds defaultQueuedWait{5000};

    std::size_t requestsInFlight;
    std::size_t replyBytesHeld;
    std::size_t queuedRequests;
    std::size_t queuedRequestBytes;
    std::chrono::milliseconds queuedWait = defaultQueuedWait;
};

// Guards the host's memory against a burst of calls. A request starts at once while its
// lane has room; otherwise it waits in the lane's queue, bounded in length and in time,
// and past either it is refused. The standard lane also waits while the replies built and
// not yet sent hold more than its reply budget. The light lane carries the cheap calls (a
// ping) that must be answered while heavy ones wait; one found heavy once it runs moves
// itself to the standard lane. The waiting lane carries the calls that spend their life
// waiting on a child, a timer or a peer (a command run, a push), so that their waits hold
// no place of the calls that cost while they run. A class guarded by one lock: callers
// are the client's delivery thread, the request tasks and the server's queue timer.
class BusRpcBudget {
public:
    enum class Lane { standard, light, waiting };
    enum class Admission { run, queued, refused };
    using Clock = std::chrono::steady_clock;

    using Limits = BusRpcBudgetLimits;
    // A handler may hold a reply of up to 6 MiB and its own copy while building it:
    // 32 such at once keep a burst of large reads to a few hundred MiB.
    static constexpr Limits standardLimits{32, 32u * 1024 * 1024, 256, 8u * 1024 * 1024};
    // Every fs.read starts here and a large one moves to the standard lane once its size is
    // known, so the light queue takes as many as the standard one before it refuses.
    static constexpr Limits lightLimits{16, std::numeric_limits<std::size_t>::max(), 256, 1024 * 1024};
    // A waiting call holds little of the host's own (its child's pipes, the output gathered
    // so far, at most a reply's worth), so more of them fit than of the standard ones.
    static constexpr Limits waitingLimits{64, 32u * 1024 * 1024, 256, 8u * 1024 * 1024};

    static constexpr const char* refusalText = "host busy: too many requests in flight; try again shortly";

    using Start = std::function<void()>;
    // What a queued request does when its turn comes, and what answers its caller when its
    // time in the queue runs out first (nothing, for a request with no caller to tell).
    struct Deferred {
        Deferred(Start start, Start refuse = {}) : start(std::move(start)), refuse(std::move(refuse)) {}
        Start start;
        Start refuse;
    };
    using MakeStart = std::function<Deferred()>;

    explicit BusRpcBudget(Limits standard = standardLimits, Limits light = lightLimits, Limits waiting = waitingLimits);

    // run: the caller starts the request now and calls finish when it ends. queued: the
    // start made by makeStart (called under the lock, only then) runs once room frees, or
    // its refusal once its time in the queue is over, whichever comes first.
    Admission admit(Lane lane, std::size_t requestBytes, const MakeStart& makeStart);
    // The request's slot frees; what may now run (or must now be refused) is returned.
    [[nodiscard]] std::vector<Start> finish(Lane lane);

    // A light request found heavy: its light slot frees, and it is admitted to the standard
    // lane as if it had just arrived there (makeStart as in admit). The starts of the light
    // requests that may now run are added to lightStarts.
    Admission moveToStandard(std::size_t requestBytes, const MakeStart& makeStart, std::vector<Start>& lightStarts);

    // A built reply is held from the moment it exists until it is handed to the client.
    void chargeReply(std::size_t bytes);
    [[nodiscard]] std::vector<Start> releaseReply(std::size_t bytes);

    // The refusals of the requests whose time in a queue is over by now; they leave it.
    [[nodiscard]] std::vector<Start> expireQueued(Clock::time_point now);
    // When the next queued request's time runs out; none while the queues are empty.
    std::optional<Clock::time_point> nextQueueDeadline();

private:
    struct Waiting {
        Deferred deferred;
        std::size_t bytes;
        Clock::time_point deadline;
    };
    struct LaneState {
        Limits limits;
        std::size_t inFlight = 0;
        std::size_t queuedBytes = 0;
        // In arrival order, which is also the order of their deadlines.
        std::deque<Waiting> queue;
    };

    LaneState& state(Lane lane);
    bool hasRoom(const LaneState& lane) const;
    Admission admitLocked(LaneState& lane, std::size_t requestBytes, const MakeStart& makeStart);
    void startWaiting(LaneState& lane, std::vector<Start>& starts);
    static void refuseExpired(LaneState& lane, Clock::time_point now, std::vector<Start>& refusals);

    std::mutex mutex_;
    LaneState standard_;
    LaneState light_;
    LaneState waiting_;
    std::size_t replyBytesHeld_ = 0;
};

}  // namespace tamzil::bus
