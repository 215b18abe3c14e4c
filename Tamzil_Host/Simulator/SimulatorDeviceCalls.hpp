// The threads on which calls into a simulator device wait, owned by whoever owns the family and ended before it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tamzil::host {

// A call into a device may wait on it (an X call up to its 2 s limit), so captures and the
// pointer are called here: never on the host's I/O threads, nor on the pool that short
// blocking reads share. The work calls back into its owner's parts (the output, the frames'
// receivers, the owner's strand), so the owner ends it before those parts go: end() keeps
// the work not yet begun from ever running and returns once the calls under way have
// returned. The strands and timers made on these threads may outlive end(); the object
// itself must outlive every one of them, and the owner's loops must still stand when
// dropUnrun() destroys what never ran (its handlers may hold the loops' strands).
class SimulatorDeviceCalls {
public:
    static constexpr std::size_t threadCount = 4;

    SimulatorDeviceCalls() = default;
    ~SimulatorDeviceCalls() {
        end();
        dropUnrun();
    }
    SimulatorDeviceCalls(const SimulatorDeviceCalls&) = delete;
    SimulatorDeviceCalls& operator=(const SimulatorDeviceCalls&) = delete;

    boost::asio::any_io_executor executor() { return pool_.get_executor(); }

    // Work queued and not yet begun never runs; waits for the calls under way. Any thread
    // but these; a second call returns at once.
    void end() {
        pool_.stop();
        if (joiner_.joinable())
            joiner_.join();
        else
            pool_.join();
    }
    // end() for a caller that must go on, the host's quit: waits at most the limit, and is
    // false when a call still waits then. A call is bounded by the display's limit, but
    // Xlib can keep one waiting longer: a connect abandoned on a stopped display holds its
    // global lock, which closing another connection takes. Such a call is left to the end
    // of the process.
    bool endWithin(std::chrono::milliseconds limit) {
        pool_.stop();
        std::unique_lock lock(joinLock_);
        if (!joiner_.joinable())
            joiner_ = std::thread([this] {
                pool_.join();
                std::lock_guard joinedLock(joinLock_);
                joined_ = true;
                joinedChanged_.notify_all();
            });
        return joinedChanged_.wait_for(lock, limit, [this] { return joined_; });
    }
    // Destroys the work that never ran, after end().
    void dropUnrun() { pool_.shutdown(); }

private:
    struct Pool : boost::asio::thread_pool {
        using thread_pool::thread_pool;
        using execution_context::shutdown;
    };
    Pool pool_{threadCount};
    // Joins the pool for endWithin; end() waits for it instead of joining a second time.
    std::thread joiner_;
    std::mutex joinLock_;
    std::condition_variable joinedChanged_;
    bool joined_ = false;
};

}  // namespace tamzil::host
