// The waiting calls' byte budget: charges, releases, the high-water mark, and a call's charge that refuses past it.
#include "TamzilBus/WaitingBytesBudget.hpp"

#include "TamzilBus/BusError.hpp"

#include <algorithm>

namespace tamzil::bus {

bool WaitingBytesBudget::tryCharge(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > limitBytes_ - std::min(heldBytes_, limitBytes_)) return false;
    heldBytes_ += bytes;
    highWaterBytes_ = std::max(highWaterBytes_, heldBytes_);
    return true;
}

void WaitingBytesBudget::release(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    heldBytes_ -= std::min(bytes, heldBytes_);
}

std::size_t WaitingBytesBudget::heldBytes() const {
    std::lock_guard lock(mutex_);
    return heldBytes_;
}

std::size_t WaitingBytesBudget::highWaterBytes() const {
    std::lock_guard lock(mutex_);
    return highWaterBytes_;
}

void WaitingBytesCharge::holdAtLeast(std::size_t bytes) {
    if (bytes > held_) hold(bytes);
}

void WaitingBytesCharge::hold(std::size_t bytes) {
    if (!budget_) return;
    if (bytes < held_) {
        budget_->release(held_ - bytes);
    } else if (bytes > held_ && !budget_->tryCharge(bytes - held_)) {
        throw BusError::application(WaitingBytesBudget::refusalText, BusErrorCode::unavailable);
    }
    held_ = bytes;
}

void WaitingBytesCharge::makeRoom(std::string& text, std::size_t more, std::size_t besides) {
    if (text.capacity() - text.size() >= more) {
        holdAtLeast(text.capacity() + besides);
        return;
    }
    const std::size_t grown = std::max(text.size() + more, text.capacity() + text.capacity() / 2);
    holdAtLeast(text.capacity() + grown + besides);
    text.reserve(grown);
    hold(text.capacity() + besides);
}

}  // namespace tamzil::bus
