// The RPC server's budget of work in flight: admission, the queues and the reply bytes held.
#include "TamzilBus/BusRpcBudget.hpp"

namespace tamzil::bus {

BusRpcBudget::BusRpcBudget(Limits standard, Limits light) : standard_{standard}, light_{light} {}

bool BusRpcBudget::hasRoom(const LaneState& lane) const {
    return lane.inFlight < lane.limits.requestsInFlight && replyBytesHeld_ < lane.limits.replyBytesHeld;
}

BusRpcBudget::Admission BusRpcBudget::admit(Lane which, std::size_t requestBytes, const MakeStart& makeStart) {
    std::lock_guard lock(mutex_);
    return admitLocked(state(which), requestBytes, makeStart);
}

BusRpcBudget::Admission BusRpcBudget::moveToStandard(std::size_t requestBytes, const MakeStart& makeStart,
                                                     std::vector<Start>& lightStarts) {
    std::lock_guard lock(mutex_);
    if (light_.inFlight > 0) --light_.inFlight;
    startWaiting(light_, lightStarts);
    return admitLocked(standard_, requestBytes, makeStart);
}

BusRpcBudget::Admission BusRpcBudget::admitLocked(LaneState& lane, std::size_t requestBytes, const MakeStart& makeStart) {
    // Those already waiting go first.
    if (lane.queue.empty() && hasRoom(lane)) {
        ++lane.inFlight;
        return Admission::run;
    }
    if (lane.queue.size() >= lane.limits.queuedRequests || requestBytes > lane.limits.queuedRequestBytes - lane.queuedBytes)
        return Admission::refused;
    lane.queue.push_back(Waiting{makeStart(), requestBytes});
    lane.queuedBytes += requestBytes;
    return Admission::queued;
}

void BusRpcBudget::startWaiting(LaneState& lane, std::vector<Start>& starts) {
    while (!lane.queue.empty() && hasRoom(lane)) {
        Waiting next = std::move(lane.queue.front());
        lane.queue.pop_front();
        lane.queuedBytes -= next.bytes;
        ++lane.inFlight;
        starts.push_back(std::move(next.start));
    }
}

std::vector<BusRpcBudget::Start> BusRpcBudget::finish(Lane which) {
    std::vector<Start> starts;
    std::lock_guard lock(mutex_);
    LaneState& lane = state(which);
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
    return starts;
}

}  // namespace tamzil::bus
