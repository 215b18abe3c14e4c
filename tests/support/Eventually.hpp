// A wait for a condition that must come to hold, polled until a generous deadline.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tamzil::testing {

// True once the condition holds; false when the deadline passed first. The deadline only tells
// a hang from a pass: it costs nothing when the condition comes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tamzil::testing
