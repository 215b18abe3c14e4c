// The RPC server's budget of work in flight: handlers at once, reply bytes held, and bounded queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
// and past either it is refused. The light lane carries the cheap calls (a ping) that must
// be answered while heavy ones wait; one found heavy once it runs moves itself to the
// standard lane. The waiting lane carries the calls that spend their life waiting on a
// child, a timer or a peer (a command run, a push), so that their waits hold no place of
// the calls that cost while they run.
//
// The light lane is shared out by kind too: each kind of light call (its family: "system"
// for a ping, "fs" for a read) has a share of its own, lightLimits, so reads of a disk
// that does not answer, waiting out their bound in their places, leave a ping its own.
//
// The waiting lane is shared out by kind: each kind of waiting call (its family: "exec",
// "git", "preview", "pairing", ...) has a share of its own, waitingLimits: its places, its
// queue and its queue's bytes, which no other kind can take. A burst of trickling preview
// fetches, or of pairing requests from devices not yet paired, then waits or is refused
// among its own kind while a command run, a clone or a push is still admitted. 48 places
// a kind: more than one phone's burst of one kind needs (an agent's turn runs a few
// commands at once, a page a few dozen fetches), and more than the standard lane's 32, so
// commands waiting on a child still take no place of the calls that cost. What a waiting
// call holds of the host's own is small (a child's pipes, a socket, the output gathered so
// far); its reply counts in the one reply budget below. Ten families register waiting
// calls today, so the lane as a whole holds at most 480 at once.
//
// The reply budget (`replyBytesHeld`, 32 MiB, one for the standard and waiting lanes) counts
// the bytes of replies a request will hold or holds: a request that knows its reply's size
// before it builds it (a large read, from its file's size) has those bytes charged as it is
// admitted, and waits while they do not fit; a built reply larger than its charge adds the
// rest. They are released once the reply has left the process (handed to the client), so a
// burst of large reads holds about the budget at once, not a reply for every handler. A
// request larger than the whole budget runs once nothing else is held.
//
// A class guarded by one lock: callers are the client's delivery thread, the request
// tasks and the server's queue timer.
class BusRpcBudget {
public:
    enum class Lane { standard, light, waiting };
    enum class Admission { run, queued, refused };
    using Clock = std::chrono::steady_clock;

    // Where a request counts: its lane and, on the waiting lane, the kind whose share it takes.
    struct Place {
        Place(Lane lane = Lane::standard, std::string kind = {}) : lane(lane), kind(std::move(kind)) {}
        Lane lane;
        std::string kind;
    };

    using Limits = BusRpcBudgetLimits;
    // A handler may hold a reply of up to 6 MiB and its own copy while building it; the
    // replies' bytes are bounded by the reply budget, charged before a large read is done.
    static constexpr Limits standardLimits{32, 32u * 1024 * 1024, 256, 8u * 1024 * 1024};
    // One kind's share of the light lane. Every fs.read starts here and a large one moves to
    // the standard lane once its size is known, so its queue takes as many as the standard
    // one before it refuses.
    static constexpr Limits lightLimits{16, std::numeric_limits<std::size_t>::max(), 256, 1024 * 1024};
    // One kind's share of the waiting lane (see above): 48 places, then a queue of 64 or 2 MiB.
    static constexpr Limits waitingLimits{48, 32u * 1024 * 1024, 64, 2u * 1024 * 1024};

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

    // light and waiting: the limits of each kind's share.
    explicit BusRpcBudget(Limits standard = standardLimits, Limits light = lightLimits, Limits waiting = waitingLimits);

    // run: the caller starts the request now and calls finish when it ends. queued: the
    // start made by makeStart (called under the lock, only then) runs once room frees, or
    // its refusal once its time in the queue is over, whichever comes first. replyBytes,
    // the reply's expected size, is charged to the reply budget as the request starts; the
    // caller releases it (releaseReply) once the reply has left.
    Admission admit(const Place& place, std::size_t requestBytes, const MakeStart& makeStart, std::size_t replyBytes = 0);
    // The request's slot frees; what may now run (or must now be refused) is returned.
    [[nodiscard]] std::vector<Start> finish(const Place& place);

    // A light request found heavy: its slot in its light share frees, and it is admitted to
    // the standard lane as if it had just arrived there (makeStart and replyBytes as in admit).
    // The starts of the light requests that may now run are added to lightStarts.
    Admission moveToStandard(const Place& light, std::size_t requestBytes, std::size_t replyBytes, const MakeStart& makeStart,
                             std::vector<Start>& lightStarts);

    // Reply bytes beyond a request's charge at admission, held from the moment a reply exists.
    void chargeReply(std::size_t bytes);
    // A reply has left (or will never be built): its bytes, charged in admission or since, free.
    [[nodiscard]] std::vector<Start> releaseReply(std::size_t bytes);

    // The refusals of the requests whose time in a queue is over by now; they leave it.
    [[nodiscard]] std::vector<Start> expireQueued(Clock::time_point now);
    // When the next queued request's time runs out; none while the queues are empty.
    std::optional<Clock::time_point> nextQueueDeadline();

private:
    struct Waiting {
        Deferred deferred;
        std::size_t bytes;
        std::size_t replyBytes;
        Clock::time_point deadline;
    };
    struct LaneState {
        Limits limits;
        std::size_t inFlight = 0;
        std::size_t queuedBytes = 0;
        // In arrival order, which is also the order of their deadlines.
        std::deque<Waiting> queue;
    };

    LaneState& state(const Place& place);
    static LaneState& share(std::map<std::string, LaneState, std::less<>>& shares, const std::string& kind,
                            const Limits& limits);
    bool hasRoom(const LaneState& lane, std::size_t replyBytes) const;
    Admission admitLocked(LaneState& lane, std::size_t requestBytes, std::size_t replyBytes, const MakeStart& makeStart);
    void startWaiting(LaneState& lane, std::vector<Start>& starts);
    static void refuseExpired(LaneState& lane, Clock::time_point now, std::vector<Start>& refusals);
    template <class Visit>
    void forEachLane(Visit visit);

    std::mutex mutex_;
    LaneState standard_;
    const Limits lightShare_;
    const Limits waitingShare_;
    // One share per kind on each of these lanes, made as its first call comes; the kinds are those registered.
    std::map<std::string, LaneState, std::less<>> light_;
    std::map<std::string, LaneState, std::less<>> waiting_;
    std::size_t replyBytesHeld_ = 0;
};

}  // namespace tamzil::bus
