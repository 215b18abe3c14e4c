// At the quit, the processes the host's children detached from its tree (a setsid, a daemon's double fork), found by the host instance's entry in their environment.
#pragma once

#include "Platform/Processes/ProcessHandle.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamzil::app {

// A process that left the host's tree before the quit went to init or to the session's subreaper,
// so no walk below the host finds it; every child carries the host instance's entry
// (host::HostInstance) in its environment, and so do the processes it starts. The sweep reads the
// environment of each process of this user and holds those that carry the entry through pidfds
// taken before their environment was read, so that no pid another process took since is hit.
// Another host's processes carry that host's entry, and are left alone.
//
// Reading a process's environment waits while that process is in an exec (its exec lock) or its
// memory is held by a fault on a disk that does not answer: the looks run on a thread of the
// sweep's own, made at the program's start, and the quit waits for one at most lookLimit.
class DetachedChildSweep {
public:
    static constexpr std::chrono::milliseconds lookLimit{1'000};

    // The program's sweep, for this host instance's entry; made with its thread (and a few
    // descriptors kept for the looks) by the first call, which the program makes at its start.
    static DetachedChildSweep& shared();

    // A sweep for the entry ("NAME=value") that leaves the process `self` alone; for tests.
    DetachedChildSweep(std::string entry, pid_t self);
    // The thread is never joined: it may be waiting on a process stuck in an exec. Only a
    // test's sweep is ever destroyed, once its looks have ended.
    ~DetachedChildSweep();
    DetachedChildSweep(const DetachedChildSweep&) = delete;
    DetachedChildSweep& operator=(const DetachedChildSweep&) = delete;

    // From the quit's first moment, any thread; returns at once. The first call starts the first
    // look: each process found that was not below the host in the table the look read gets
    // SIGTERM, and its process group too where it leads one, so it has the quit's time to end.
    void begin();
    // Last before the end, any thread: waits for the first look until lookLimit has passed since it
    // began, SIGKILL to every process found (and the group each leads), then looks once more,
    // unless the first look is still stuck, for at most lookLimit, and what that finds gets SIGKILL.
    void killFound();

    // The pids of the processes found so far that still run, and how many looks have ended.
    std::vector<pid_t> foundRunning();
    int looksDone();

private:
    void run();
    void look();
    // Holds a process found; it gets SIGKILL once the end has come, SIGTERM before when it has left the host's tree.
    void note(platform::ProcessHandle process, bool detached);

    const std::string entry_;
    const pid_t self_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int asked_ = 0;
    int done_ = 0;
    bool killing_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point firstAsked_;
    std::vector<platform::ProcessHandle> found_;
    // Descriptors held from the start and let go when the first look begins, so that the host's
    // callers holding every other one leaves the look the few it opens at a time.
    std::vector<int> kept_;
    std::thread thread_;
};

}  // namespace tamzil::app
