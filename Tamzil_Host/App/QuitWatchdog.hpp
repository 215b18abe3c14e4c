// A thread of the quit's own that carries out the quit's last steps at their limits, whatever the host's loops are doing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tamzil::app {

// The quit's limits must hold while every thread of the host's loops waits on a disk or a
// service that does not answer (a write to a dead mount, a lock held across one): so they are
// kept by a thread of their own, made before any quit comes, that waits on nothing else.
// Each armed step runs once on that thread when its limit has passed; a step is given only
// what it may touch from any thread.
class QuitWatchdog {
public:
    QuitWatchdog();
    // Steps not yet due are dropped; one running is waited for.
    ~QuitWatchdog();
    QuitWatchdog(const QuitWatchdog&) = delete;
    QuitWatchdog& operator=(const QuitWatchdog&) = delete;

    // Runs `step` on the watchdog's thread once `limit` has passed from now. Any thread.
    void arm(std::chrono::milliseconds limit, std::function<void()> step);

private:
    struct Armed {
        std::chrono::steady_clock::time_point due;
        std::function<void()> step;
    };

    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Armed> armed_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tamzil::app
