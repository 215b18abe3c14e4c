// The RPC server's budget of work in flight: handlers at once, reply bytes held, and a bounded queue.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

namespace tamzil::bus {

// Guards the host's memory against a burst of calls. A request starts at once while its
// lane has room; otherwise it waits in the lane's bounded queue, and past that it is
// refused. The standard lane also waits while the replies built and not yet sent hold
// more than its reply budget. The light lane carries the cheap calls (a ping) that must
// be answered while heavy ones wait; one found heavy once it runs moves itself to the
// standard lane. A class guarded by one lock: callers are the
// client's delivery thread and the request tasks.
class BusRpcBudget {
public:
    enum class Lane { standard, light };
    enum class Admission { run, queued, refused };

    struct Limits {
        std::size_t requestsInFlight;
        std::size_t replyBytesHeld;
        std::size_t queuedRequests;
        std::size_t queuedRequestBytes;
    };
    // A handler may hold a reply of up to 6 MiB and its own copy while building it:
    // 32 such at once keep a burst of large reads to a few hundred MiB.
    static constexpr Limits standardLimits{32, 32u * 1024 * 1024, 256, 8u * 1024 * 1024};
    // Every fs.read starts here and a large one moves to the standard lane once its size is
    // known, so the light queue takes as many as the standard one before it refuses.
    static constexpr Limits lightLimits{16, std::numeric_limits<std::size_t>::max(), 256, 1024 * 1024};

    static constexpr const char* refusalText = "host busy: too many requests in flight; try again shortly";

    using Start = std::function<void()>;
    using MakeStart = std::function<Start()>;

    explicit BusRpcBudget(Limits standard = standardLimits, Limits light = lightLimits);

    // run: the caller starts the request now and calls finish when it ends. queued: the
    // start made by makeStart (called under the lock, only then) runs once room frees.
    Admission admit(Lane lane, std::size_t requestBytes, const MakeStart& makeStart);
    // The request's slot frees; the starts of the requests that may now run are returned.
    [[nodiscard]] std::vector<Start> finish(Lane lane);

    // A light request found heavy: its light slot frees, and it is admitted to the standard
    // lane as if it had just arrived there (makeStart as in admit). The starts of the light
    // requests that may now run are added to lightStarts.
    Admission moveToStandard(std::size_t requestBytes, const MakeStart& makeStart, std::vector<Start>& lightStarts);

    // A built reply is held from the moment it exists until it is handed to the client.
    void chargeReply(std::size_t bytes);
    [[nodiscard]] std::vector<Start> releaseReply(std::size_t bytes);

private:
    struct Waiting {
        Start start;
        std::size_t bytes;
    };
    struct LaneState {
        Limits limits;
        std::size_t inFlight = 0;
        std::size_t queuedBytes = 0;
        std::deque<Waiting> queue;
    };

    LaneState& state(Lane lane) { return lane == Lane::light ? light_ : standard_; }
    bool hasRoom(const LaneState& lane) const;
    Admission admitLocked(LaneState& lane, std::size_t requestBytes, const MakeStart& makeStart);
    void startWaiting(LaneState& lane, std::vector<Start>& starts);

    std::mutex mutex_;
    LaneState standard_;
    LaneState light_;
    std::size_t replyBytesHeld_ = 0;
};

}  // namespace tamzil::bus
