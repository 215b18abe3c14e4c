// The decision when the allocator's free memory goes back to the system.
#include "Platform/Memory/MemoryReturnRule.hpp"

#include <algorithm>

namespace tamzil::platform {

bool MemoryReturnRule::due(const FreedMemory::Reading& reading) {
    const std::chrono::nanoseconds spent = reading.processorTime - lastProcessorTime_;
    lastProcessorTime_ = reading.processorTime;
    if (!rest_) {
        rest_ = reading.residentBytes;
        return false;
    }
    rest_ = std::min(*rest_, reading.residentBytes);
    const bool grown = reading.residentBytes - *rest_ >= settings_.growthBytes && reading.freeHeldBytes >= settings_.growthBytes;
    if (!grown) {
        grownChecks_ = 0;
        return false;
    }
    ++grownChecks_;
    return spent <= settings_.quietProcessorTime || grownChecks_ >= settings_.checksBeforeBusyReturn;
}

void MemoryReturnRule::returned(std::size_t residentAfter) {
    rest_ = residentAfter;
    grownChecks_ = 0;
}

}  // namespace tamzil::platform
