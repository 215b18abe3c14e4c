// The last value stored, kept for the life of its owner.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace tamzil::agents {

template <class Value>
class LastValue {
public:
    std::optional<Value> get() const {
        std::lock_guard lock(mutex_);
        return stored_;
    }

    void set(Value value) {
        std::lock_guard lock(mutex_);
        stored_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::optional<Value> stored_;
};

}  // namespace tamzil::agents
