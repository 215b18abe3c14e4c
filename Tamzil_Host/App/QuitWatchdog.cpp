// QuitWatchdog: armed steps run in the order of their limits on one thread that waits on nothing but its clock.
#include "Tamzil_Host/App/QuitWatchdog.hpp"

#include <algorithm>

namespace tamzil::app {

QuitWatchdog::QuitWatchdog() : thread_([this] { run(); }) {}

QuitWatchdog::~QuitWatchdog() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void QuitWatchdog::arm(std::chrono::milliseconds limit, std::function<void()> step) {
    {
        const std::lock_guard lock(mutex_);
        armed_.push_back({std::chrono::steady_clock::now() + limit, std::move(step)});
    }
    changed_.notify_all();
}

void QuitWatchdog::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (armed_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto next = std::min_element(armed_.begin(), armed_.end(),
                                           [](const Armed& a, const Armed& b) { return a.due < b.due; });
        // A copy: an arm while this waits may move the entries.
        const auto due = next->due;
        if (std::chrono::steady_clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        auto step = std::move(next->step);
        armed_.erase(next);
        lock.unlock();
        step();
        lock.lock();
    }
}

}  // namespace tamzil::app
