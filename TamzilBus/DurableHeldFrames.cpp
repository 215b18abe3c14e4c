// DurableHeldFrames: what the durable lane holds, and which frames go first past its budget.
#include "TamzilBus/DurableHeldFrames.hpp"

#include "TamzilBus/BusHeader.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

namespace tamzil::bus {

std::size_t DurableHeldFrames::Drops::lost() const {
    std::size_t count = 0;
    for (const auto& [device, lost] : lostByDevice) count += lost;
    return count;
}

std::size_t DurableHeldFrames::KeyHash::operator()(const Key& key) const noexcept {
    const std::size_t subject = std::hash<std::string_view>{}(key.subject);
    return subject ^ (std::hash<std::string_view>{}(key.coalesceKey) + 0x9e3779b97f4a7c15ULL + (subject << 6) + (subject >> 2));
}

std::size_t DurableHeldFrames::frameBytes(const BusLaneFrame& frame) {
    std::size_t bytes = frame.subject.size() + frame.payload.size() + frame.substitute.size() + frame.audience.device.size() +
                        heldCost;
    if (frame.headers)
        for (const auto& [name, value] : *frame.headers)
            bytes += name.size() + value.size() + sizeof(std::pair<std::string, std::string>);
    return bytes;
}

std::string_view DurableHeldFrames::coalesceKeyOf(const BusLaneFrame& frame) {
    if (!frame.headers) return {};
    for (const auto& [name, value] : *frame.headers)
        if (name == BusHeader::coalesceKey) return value;
    return {};
}

void DurableHeldFrames::hold(BusLaneFrame frame) {
    const std::size_t bytes = frameBytes(frame);
    waiting_.push_back(Held{std::move(frame), nextSequence_++, bytes});
    heldBytes_ += bytes;
    const auto held = std::prev(waiting_.end());
    const std::string_view coalesceKey = coalesceKeyOf(held->frame);
    if (!coalesceKey.empty()) {
        held->keyed = true;
        const Key key{held->frame.subject, coalesceKey};
        if (const auto entry = newestOfKey_.find(key); entry != newestOfKey_.end()) {
            const auto older = entry->second;
            older->superseded = true;
            superseded_.emplace(older->sequence, older);
            // The entry's key views the older frame's texts: it is made again from the newer one's.
            newestOfKey_.erase(entry);
        }
        newestOfKey_.emplace(key, held);
    }
    dropPastBudget();
}

void DurableHeldFrames::dropPastBudget() {
    while (heldBytes_.load() > budgetBytes_ && !waiting_.empty()) {
        if (!superseded_.empty()) {
            drop(superseded_.begin()->second);
            ++drops_.superseded;
        } else {
            // None superseded: the oldest is the newest of its key, the only copy of its change.
            ++drops_.lostByDevice[waiting_.front().frame.audience.device];
            drop(waiting_.begin());
        }
    }
}

// Before the frame's texts move or go: the key index views them.
void DurableHeldFrames::unindex(Waiting::iterator held) {
    if (held->superseded) {
        superseded_.erase(held->sequence);
        return;
    }
    if (!held->keyed) return;
    const auto entry = newestOfKey_.find(Key{held->frame.subject, coalesceKeyOf(held->frame)});
    if (entry != newestOfKey_.end() && entry->second == held) newestOfKey_.erase(entry);
}

void DurableHeldFrames::drop(Waiting::iterator held) {
    unindex(held);
    heldBytes_ -= std::min(held->bytes, heldBytes_.load());
    waiting_.erase(held);
}

DurableHeldFrames::Taken DurableHeldFrames::take() {
    const auto oldest = waiting_.begin();
    unindex(oldest);
    Taken taken{std::move(oldest->frame), oldest->bytes};
    waiting_.erase(oldest);
    return taken;
}

void DurableHeldFrames::finished(std::size_t bytes) { heldBytes_ -= std::min(bytes, heldBytes_.load()); }

}  // namespace tamzil::bus
