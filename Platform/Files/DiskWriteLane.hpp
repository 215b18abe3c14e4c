// Writes of one file run in order on a thread of their own, so a disk that hangs holds only the writes behind it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tamzil::platform {

// Runs posted work one at a time, in the order posted, on a thread the lane starts when
// work comes and that ends when none is left. Nobody ever joins that thread: a write stuck
// in the kernel holds the writes queued behind it and nothing else, and the lane's owner may
// go while it is stuck (the work then finishes, or not, on its own; it must hold what it
// uses). A caller waits for its work by a completion the work itself hands on, never by
// taking a lock the work holds.
class DiskWriteLane {
public:
    // One piece of posted work, for its poster.
    class Ticket {
    public:
        // True when the work had not begun: it never runs. False once it has begun.
        bool withdraw();
        bool begun() const;

    private:
        friend class DiskWriteLane;
        mutable std::mutex mutex_;
        enum class Stage { queued, begun, withdrawn } stage_ = Stage::queued;
    };

    DiskWriteLane();
    // Work already posted still runs on the lane's thread; this does not wait for it.
    ~DiskWriteLane();
    DiskWriteLane(const DiskWriteLane&) = delete;
    DiskWriteLane& operator=(const DiskWriteLane&) = delete;

    // Queues work after everything posted before it. After work has run, its report is told
    // how it ended (nullptr, or what it threw), on the lane's thread.
    std::shared_ptr<Ticket> post(std::function<void()> work,
                                 std::function<void(std::exception_ptr)> report = {});
    // The same for work that writes the latest value of `slot` (a whole list, say): work of
    // the same slot posted before it and not begun yet is dropped at once, with what it holds,
    // and never runs nor reports. So a lane whose disk hangs keeps one pending value per slot,
    // however many changes come.
    std::shared_ptr<Ticket> postLatest(std::string slot, std::function<void()> work,
                                       std::function<void(std::exception_ptr)> report = {});

    // Blocks until every work posted before this call has ended or was withdrawn.
    void waitForPosted();
    // The works posted and not begun yet.
    std::size_t waiting() const;

private:
    struct Job {
        std::string slot;  // empty: never replaced
        std::function<void()> work;
        std::function<void(std::exception_ptr)> report;
        std::shared_ptr<Ticket> ticket;
    };
    struct Core {
        std::mutex mutex;
        std::condition_variable ended;
        std::deque<Job> queue;
        bool running = false;
        std::uint64_t posted = 0;
        std::uint64_t done = 0;
    };
    static void drain(const std::shared_ptr<Core>& core);
    std::shared_ptr<Ticket> enqueue(std::string slot, std::function<void()> work,
                                    std::function<void(std::exception_ptr)> report);

    std::shared_ptr<Core> core_;
};

// Stands for whatever a lane's reports reach (a log, observers, a waiting caller's state):
// once `end` returns, no report passed through `run` runs any more, and none runs still.
class DiskWriteReportGate {
public:
    void end();
    // Runs report unless the gate has ended.
    void run(const std::function<void()>& report);

private:
    std::mutex mutex_;
    bool open_ = true;
};

}  // namespace tamzil::platform
