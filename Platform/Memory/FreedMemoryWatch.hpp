// Looks at the allocator now and then from the blocking pool, and hands its free memory back once a burst is over.
#pragma once

#include "Platform/Memory/FreedMemory.hpp"
#include "Platform/Memory/MemoryReturnRule.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tamzil::platform {

// Every check, its reading and any trim run on a strand of the blocking pool, never on an
// I/O thread or a request's path: a look costs microseconds every few seconds, a trim tens
// of milliseconds once a burst is over. MemoryReturnRule decides. An actor on its strand.
class FreedMemoryWatch : public std::enable_shared_from_this<FreedMemoryWatch> {
public:
    // What the watch reads and how it trims: glibc's by default, the test's own in tests.
    struct Probe {
        std::function<FreedMemory::Reading()> read;
        std::function<std::size_t()> freeHeldBytes;
        std::function<void()> returnToSystem;
    };
    static constexpr std::chrono::milliseconds checkInterval = MemoryReturnRule::hostCheckInterval;
    // glibc's allocator, as the host reads and trims it.
    static Probe glibcProbe() { return Probe{&FreedMemory::read, &FreedMemory::freeHeldBytes, &FreedMemory::returnToSystem}; }

    // The host's: glibc's allocator, the host's rule.
    static std::shared_ptr<FreedMemoryWatch> create(boost::asio::thread_pool& blocking);
    static std::shared_ptr<FreedMemoryWatch> create(boost::asio::thread_pool& blocking, Probe probe,
                                                    MemoryReturnRule::Settings settings = MemoryReturnRule::hostSettings);

    // Checks every interval (waits of the Timer "freed memory check") until stop; a second start does nothing.
    void start(std::chrono::milliseconds interval = checkInterval);
    // Ends the checks once the strand runs it (a check under way finishes first).
    void stop();

    // How many trims ran.
    std::size_t returns() const { return returns_.load(); }

private:
    FreedMemoryWatch(boost::asio::thread_pool& blocking, Probe probe, MemoryReturnRule::Settings settings);
    void scheduleCheck();
    void check();

    boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
    Timer timer_;
    Probe probe_;
    MemoryReturnRule rule_;
    std::chrono::milliseconds interval_{checkInterval};
    bool running_ = false;
    std::atomic<std::size_t> returns_{0};
};

}  // namespace tamzil::platform
