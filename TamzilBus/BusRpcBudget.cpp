// The RPC server's budget of work in flight: admission, the queues and their time bound, the light and waiting lanes' shares and the reply bytes held.
#include "TamzilBus/BusRpcBudget.hpp"

namespace tamzil::bus {

BusRpcBudget::BusRpcBudget(Limits standard, Limits light, Limits waiting)
    : standard_{standard}, lightShare_(light), waitingShare_(waiting) {}

BusRpcBudget::LaneState& BusRpcBudget::share(std::map<std::string, LaneState, std::less<>>& shares,
                                             const std::string& kind, const Limits& limits) {
    auto found = shares.find(kind);
    if (found == shares.end()) found = shares.emplace(kind, LaneState{limits}).first;
    return found->second;
}

BusRpcBudget::LaneState& BusRpcBudget::state(const Place& place) {
    switch (place.lane) {
        case Lane::light: return share(light_, place.kind, lightShare_);
        case Lane::waiting: return share(waiting_, place.kind, waitingShare_);
        case Lane::standard: break;
    }
    return standard_;
}

template <class Visit>
void BusRpcBudget::forEachLane(Visit visit) {
    visit(standard_);
    for (auto& [kind, share] : light_) visit(share);
    for (auto& [kind, share] : waiting_) visit(share);
}

bool BusRpcBudget::hasRoom(const LaneState& lane, std::size_t replyBytes) const {
    if (lane.inFlight >= lane.limits.requestsInFlight) return false;
    // A reply larger than the whole budget still runs, alone.
    if (replyBytesHeld_ == 0) return true;
    return replyBytesHeld_ < lane.limits.replyBytesHeld && replyBytes <= lane.limits.replyBytesHeld - replyBytesHeld_;
}

BusRpcBudget::Admission BusRpcBudget::admit(const Place& place, std::size_t requestBytes, const MakeStart& makeStart,
                                            std::size_t replyBytes) {
    std::lock_guard lock(mutex_);
    return admitLocked(state(place), requestBytes, replyBytes, makeStart);
}

BusRpcBudget::Admission BusRpcBudget::moveToStandard(const Place& light, std::size_t requestBytes, std::size_t replyBytes,
                                                     const MakeStart& makeStart, std::vector<Start>& lightStarts) {
    std::lock_guard lock(mutex_);
    LaneState& from = state(light);
    if (from.inFlight > 0) --from.inFlight;
    startWaiting(from, lightStarts);
    return admitLocked(standard_, requestBytes, replyBytes, makeStart);
}

BusRpcBudget::Admission BusRpcBudget::admitLocked(LaneState& lane, std::size_t requestBytes, std::size_t replyBytes,
                                                  const MakeStart& makeStart) {
    // Those already waiting go first.
    if (lane.queue.empty() && hasRoom(lane, replyBytes)) {
        ++lane.inFlight;
        replyBytesHeld_ += replyBytes;
        return Admission::run;
    }
    if (lane.queue.size() >= lane.limits.queuedRequests || requestBytes > lane.limits.queuedRequestBytes - lane.queuedBytes)
        return Admission::refused;
    // Read under the lock, so that each queue's deadlines stay in its order.
    const Clock::time_point deadline = Clock::now() + lane.limits.queuedWait;
    lane.queue.push_back(Waiting{makeStart(), requestBytes, replyBytes, deadline});
    lane.queuedBytes += requestBytes;
    return Admission::queued;
}

void BusRpcBudget::startWaiting(LaneState& lane, std::vector<Start>& starts) {
    if (lane.queue.empty()) return;
    // A request whose time ran out is refused even when its turn comes before the timer does.
    refuseExpired(lane, Clock::now(), starts);
    while (!lane.queue.empty() && hasRoom(lane, lane.queue.front().replyBytes)) {
        Waiting next = std::move(lane.queue.front());
        lane.queue.pop_front();
        lane.queuedBytes -= next.bytes;
        ++lane.inFlight;
        replyBytesHeld_ += next.replyBytes;
        starts.push_back(std::move(next.deferred.start));
    }
}

void BusRpcBudget::refuseExpired(LaneState& lane, Clock::time_point now, std::vector<Start>& refusals) {
    while (!lane.queue.empty() && lane.queue.front().deadline <= now) {
        Waiting expired = std::move(lane.queue.front());
        lane.queue.pop_front();
        lane.queuedBytes -= expired.bytes;
        if (expired.deferred.refuse) refusals.push_back(std::move(expired.deferred.refuse));
    }
}

std::vector<BusRpcBudget::Start> BusRpcBudget::finish(const Place& place) {
    std::vector<Start> starts;
    std::lock_guard lock(mutex_);
    LaneState& lane = state(place);
    if (lane.inFlight > 0) --lane.inFlight;
    startWaiting(lane, starts);
    return starts;
}

void BusRpcBudget::chargeReply(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    replyBytesHeld_ += bytes;
}

std::vector<BusRpcBudget::Start> BusRpcBudget::releaseReply(std::size_t bytes) {
    std::vector<Start> starts;
    std::lock_guard lock(mutex_);
    replyBytesHeld_ -= std::min(bytes, replyBytesHeld_);
    startWaiting(standard_, starts);
    for (auto& [kind, share] : waiting_) startWaiting(share, starts);
    return starts;
}

std::vector<BusRpcBudget::Start> BusRpcBudget::expireQueued(Clock::time_point now) {
    std::vector<Start> refusals;
    std::lock_guard lock(mutex_);
    forEachLane([&](LaneState& lane) { refuseExpired(lane, now, refusals); });
    return refusals;
}

std::optional<BusRpcBudget::Clock::time_point> BusRpcBudget::nextQueueDeadline() {
    std::optional<Clock::time_point> next;
    std::lock_guard lock(mutex_);
    forEachLane([&](const LaneState& lane) {
        if (!lane.queue.empty() && (!next || lane.queue.front().deadline < *next)) next = lane.queue.front().deadline;
    });
    return next;
}

}  // namespace tamzil::bus
