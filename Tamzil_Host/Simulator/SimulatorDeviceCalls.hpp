// The threads on which calls into a simulator device wait, owned by whoever owns the family and ended before it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>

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
        pool_.join();
    }
    // Destroys the work that never ran, after end().
    void dropUnrun() { pool_.shutdown(); }

private:
    struct Pool : boost::asio::thread_pool {
        using thread_pool::thread_pool;
        using execution_context::shutdown;
    };
    Pool pool_{threadCount};
};

}  // namespace tamzil::host
