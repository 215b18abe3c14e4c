// The watch that says when a loop thread has not come back to its loop within a second, and the call it is in.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tamzil::host {

// Each loop thread runs its loop through `run`, which counts the handlers it comes back from and
// marks the thread as one where no disk call may run (`platform::DiskCallRestriction`). Four
// times a second the watch looks at each: a thread that neither came back nor waits in its
// loop's own wait (epoll, or the loop's condition) for `stallBound` is told once per spell, with
// the call the kernel says it is in (`/proc/self/task/<tid>/syscall`) and the file that call
// names. A thread waiting on a lock or a condition of its own is taken for an idle one.
class LoopStallWatch {
public:
    static constexpr std::chrono::milliseconds stallBound{1000};
    static constexpr std::chrono::milliseconds lookInterval{250};

    // Where a thread is, as the kernel says.
    struct ThreadCall {
        std::string name;  // "read", "openat", … ; "running" when it is in no call
        std::string path;  // the file the call names or its descriptor stands for, when it has one
        bool waitsInLoop = false;
    };

    struct Stall {
        std::string role;
        long thread = 0;
        ThreadCall call;
    };
    using Report = std::function<void(const Stall&)>;

    // Reports to the host's log unless told otherwise.
    explicit LoopStallWatch(Report report = logStall);
    ~LoopStallWatch();
    LoopStallWatch(const LoopStallWatch&) = delete;
    LoopStallWatch& operator=(const LoopStallWatch&) = delete;

    // Runs `loop` on the calling thread until it stops or runs out of work, watched as `role`
    // (a literal).
    void run(boost::asio::io_context& loop, const char* role);
    // Starts the watch's own thread, which looks every `lookInterval`.
    void start();
    // One look at every watched thread, as of `now`.
    void look(std::chrono::steady_clock::time_point now);

    static ThreadCall callOf(long thread);
    static void logStall(const Stall& stall);

private:
    struct Watched {
        long thread = 0;
        const char* role = "";
        std::atomic<std::uint64_t> passes{0};
        std::uint64_t seenPasses = 0;
        std::optional<std::chrono::steady_clock::time_point> outOfLoopSince;
        bool told = false;
    };

    void lookAt(Watched& watched, std::chrono::steady_clock::time_point now);
    void lookUntilStopped();

    Report report_;
    std::mutex mutex_;
    std::list<Watched> watched_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tamzil::host
