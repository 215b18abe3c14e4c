// The decision when the allocator's free memory goes back to the system.
#include "Platform/Memory/MemoryReturnRule.hpp"

#include <algorithm>

namespace tamzil::platform {

MemoryReturnRule::Settings MemoryReturnRule::hostSettingsEvery(std::chrono::milliseconds interval) {
    const auto every = std::max<std::chrono::milliseconds::rep>(1, interval.count());
    const auto quiet = hostSettings.quietProcessorTime * every / hostCheckInterval.count();
    const auto checks = hostSettings.checksBeforeBusyReturn * hostCheckInterval.count() / every;
    return Settings{hostSettings.growthBytes, quiet, static_cast<int>(std::max<decltype(checks)>(1, checks))};
}

bool MemoryReturnRule::due(const FreedMemory::Reading& reading, const std::function<std::size_t()>& freeHeldBytes) {
    const std::chrono::nanoseconds spent = reading.processorTime - lastProcessorTime_;
    lastProcessorTime_ = reading.processorTime;
    if (!rest_) {
        rest_ = reading.residentBytes;
        return false;
    }
    rest_ = std::min(*rest_, reading.residentBytes);
    const bool grown = reading.residentBytes - *rest_ >= settings_.growthBytes && freeHeldBytes() >= settings_.growthBytes;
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
