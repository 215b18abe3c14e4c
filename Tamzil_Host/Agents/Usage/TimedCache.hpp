// One value kept for a fixed time after it was stored, read by the clock it is given.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tamzil::agents {

template <class Value>
class TimedCache {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    TimedCache(std::chrono::duration<double> ttl, Clock now) : ttl_(ttl), now_(std::move(now)) {}

    // The stored value while it is fresh. A value stored "in the future" (the
    // clock was set back) counts as fresh; a stale one stays until the next set.
    std::optional<Value> get() const {
        const auto now = now_();
        std::lock_guard lock(mutex_);
        if (!stored_ || now - stored_->second >= ttl_) return std::nullopt;
        return stored_->first;
    }

    void set(Value value) {
        const auto now = now_();
        std::lock_guard lock(mutex_);
        stored_.emplace(std::move(value), now);
    }

private:
    const std::chrono::duration<double> ttl_;
    const Clock now_;
    mutable std::mutex mutex_;
    std::optional<std::pair<Value, std::chrono::system_clock::time_point>> stored_;
};

}  // namespace tamzil::agents
