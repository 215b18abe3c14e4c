// The line of Cursor turns for the few disk pool threads that session store look-ups may hold at once.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tamzil::drivers {

// Lends its threads one completion at a time. A turn that finds them all taken waits in line
// without a thread, and only up to waitLimit: past it the turn goes on without one, so no turn's
// lines wait longer than that behind another turn's look-up. A thread given back goes to the
// turn that has waited longest. It knows a turn only by a key, and nothing of the driver: a
// waiting turn brings what resumes it. One lock of its own, never held while it resumes a turn.
class CursorStoreLookUpLine : public std::enable_shared_from_this<CursorStoreLookUpLine> {
public:
    // A thread lent; given back when its last holder lets go.
    class Thread;
    using Lent = std::shared_ptr<Thread>;
    // Goes on with a waiting turn, on any thread and only once: with a thread lent, or with
    // none once the wait has passed its limit. It must not block.
    using Resume = std::function<void(Lent thread)>;

    static std::shared_ptr<CursorStoreLookUpLine> make(std::size_t threads, std::chrono::milliseconds waitLimit,
                                                       boost::asio::any_io_executor timers);

    // A thread now; else the turn waits in line, and `resume` goes on with it later (unless it leaves first).
    Lent lendOrWait(const void* turn, Resume resume);
    // The turn leaves the line; true when it was waiting there.
    bool leave(const void* turn);
    std::size_t lent() const;
    std::size_t waiting() const;

private:
    struct Waiter {
        const void* turn;
        Resume resume;
        std::shared_ptr<platform::Timer> timer;
    };

    CursorStoreLookUpLine(std::size_t threads, std::chrono::milliseconds waitLimit, boost::asio::any_io_executor timers)
        : threads_(threads), waitLimit_(waitLimit), timers_(std::move(timers)) {}
    void handOn();
    void waitLapsed(const std::shared_ptr<platform::Timer>& timer);

    const std::size_t threads_;
    const std::chrono::milliseconds waitLimit_;
    const boost::asio::any_io_executor timers_;
    mutable std::mutex lock_;
    // Threads lent now, or on their way to the next waiter.
    std::size_t lent_ = 0;
    std::deque<Waiter> waiters_;
};

class CursorStoreLookUpLine::Thread {
public:
    explicit Thread(std::shared_ptr<CursorStoreLookUpLine> line) : line_(std::move(line)) {}
    ~Thread() { line_->handOn(); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

private:
    std::shared_ptr<CursorStoreLookUpLine> line_;
};

}  // namespace tamzil::drivers
