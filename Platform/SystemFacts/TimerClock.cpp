// TimerClock: the steady clock, plus the hold and steps a test drives it with.
#include "Platform/SystemFacts/TimerClock.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace tamzil::platform {

namespace {

using std::chrono::steady_clock;

std::atomic<bool> heldNow{false};
// While held, the clock's reading; otherwise how far a past hold stepped it ahead of the
// steady clock (in nanoseconds, so both can be atomics).
std::atomic<TimerClock::rep> heldReading{0};
std::atomic<TimerClock::rep> steppedAhead{0};

// The record of waits, kept only while the clock is held.
std::mutex waitsLock;
std::condition_variable waitsChanged;
std::vector<TimerClock::Wait> recordedWaits;

TimerClock::rep steadyReading() {
    return steady_clock::now().time_since_epoch().count();
}

std::size_t countNamed(std::string_view name) {
    return static_cast<std::size_t>(std::count_if(recordedWaits.begin(), recordedWaits.end(),
                                                  [&](const TimerClock::Wait& wait) { return wait.name == name; }));
}

}  // namespace

TimerClock::time_point TimerClock::now() noexcept {
    if (heldNow.load(std::memory_order_acquire)) return time_point(duration(heldReading.load()));
    return time_point(duration(steadyReading() + steppedAhead.load(std::memory_order_acquire)));
}

bool TimerClock::held() noexcept { return heldNow.load(std::memory_order_acquire); }

void TimerClock::noteWait(const char* name, time_point expiry) {
    if (!held()) return;
    {
        std::lock_guard lock(waitsLock);
        recordedWaits.push_back({name, expiry - now()});
    }
    waitsChanged.notify_all();
}

TimerClock::Hold::Hold() {
    if (heldNow.load()) throw std::logic_error("the timer clock is held already");
    heldReading.store(now().time_since_epoch().count());
    {
        std::lock_guard lock(waitsLock);
        recordedWaits.clear();
    }
    heldNow.store(true, std::memory_order_release);
}

TimerClock::Hold::~Hold() {
    steppedAhead.store(heldReading.load() - steadyReading(), std::memory_order_release);
    heldNow.store(false, std::memory_order_release);
    std::lock_guard lock(waitsLock);
    recordedWaits.clear();
}

void TimerClock::Hold::advance(duration step) { heldReading.fetch_add(step.count()); }

std::vector<TimerClock::Wait> TimerClock::Hold::waits() const {
    std::lock_guard lock(waitsLock);
    return recordedWaits;
}

bool TimerClock::Hold::awaitWaits(std::string_view name, std::size_t count, steady_clock::duration bound) const {
    std::unique_lock lock(waitsLock);
    return waitsChanged.wait_for(lock, bound, [&] { return countNamed(name) >= count; });
}

bool TimerClock::Hold::awaitAndExpire(std::string_view name, std::size_t count, steady_clock::duration bound) {
    duration length{};
    {
        std::unique_lock lock(waitsLock);
        if (!waitsChanged.wait_for(lock, bound, [&] { return countNamed(name) >= count; })) return false;
        std::size_t seen = 0;
        for (const auto& wait : recordedWaits)
            if (wait.name == name && ++seen == count) length = wait.length;
    }
    advance(std::max(length, duration::zero()) + std::chrono::nanoseconds(1));
    return true;
}

TimerClock::duration TimerClockWaitTraits::to_wait_duration(const TimerClock::duration& remaining) {
    if (TimerClock::held()) return std::min<TimerClock::duration>(remaining, std::chrono::milliseconds(5));
    return remaining;
}

TimerClock::duration TimerClockWaitTraits::to_wait_duration(const TimerClock::time_point& deadline) {
    return to_wait_duration(deadline - TimerClock::now());
}

}  // namespace tamzil::platform
