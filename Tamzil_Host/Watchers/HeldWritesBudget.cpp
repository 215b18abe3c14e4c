// HeldWritesBudget: the bytes held for files.db by every root, taken and given back.
#include "Tamzil_Host/Watchers/HeldWritesBudget.hpp"

#include <algorithm>

namespace tamzil::watchers {

bool HeldWritesBudget::take(std::size_t bytes) {
    std::lock_guard guard(mutex_);
    if (bytes > limit_ - held_) return false;
    held_ += bytes;
    return true;
}

void HeldWritesBudget::giveBack(std::size_t bytes) {
    std::lock_guard guard(mutex_);
    held_ -= std::min(bytes, held_);
}

std::size_t HeldWritesBudget::held() const {
    std::lock_guard guard(mutex_);
    return held_;
}

}  // namespace tamzil::watchers
