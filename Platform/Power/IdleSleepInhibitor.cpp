#include "Platform/Power/IdleSleepInhibitor.hpp"

namespace tamzil::platform {

IdleSleepInhibitor::Creation RecordingIdleInhibitor::create(std::string_view name) {
    if (nextFailure_ != 0) {
        const int code = nextFailure_;
        nextFailure_ = 0;
        return {code, 0};
    }
    created_.emplace_back(name);
    return {0, nextId_++};
}

void RecordingIdleInhibitor::release(std::uint32_t id) { released_.push_back(id); }

}  // namespace tamzil::platform
