#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tamzil::host {

// Work that runs one item at a time, in order, away from the caller's thread;
// with one-shot timers whose work runs on the same queue.
class SerialQueue {
public:
    using Seconds = std::chrono::duration<double>;

    class Timer {
    public:
        virtual ~Timer() = default;
        // The work does not run after this returns (when called on the queue).
        virtual void cancel() = 0;
    };

    virtual ~SerialQueue() = default;
    virtual void post(std::function<void()> work) = 0;
    virtual std::shared_ptr<Timer> schedule(Seconds delay, std::function<void()> work) = 0;
    // Runs work on the queue and returns once it has run.
    virtual void runSync(std::function<void()> work) = 0;
};

}  // namespace tamzil::host
