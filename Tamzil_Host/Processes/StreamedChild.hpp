// A long-lived child whose outputs are handed on as they come and whose end is seen through its pidfd.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::host {

// Every handler runs on the child's own strand, one at a time: a chunk of
// standard output or error as it is read, and once, the end. The end is
// reported after the child was reaped and both pipes reached their end, or
// drainGrace after the child's exit when something else keeps them open. No
// thread waits for the child.
class StreamedChild : public std::enable_shared_from_this<StreamedChild> {
public:
    struct Handlers {
        std::function<void(std::string_view)> onStdout;
        std::function<void(std::string_view)> onStderr;
        // Asked before each further read of standard output while the child
        // runs: true when the reader should wait, and then resume is called
        // once (from any thread) when it may go on. Once the child has exited
        // its output is read to the end without asking.
        std::function<bool(std::function<void()> resume)> holdStdout;
        // How the child ended (its exit code or signal; no outputs).
        std::function<void(const ProcessRunnerResult& end)> onEnd;
    };

    static constexpr std::chrono::milliseconds drainGrace{2'000};

    // Throws std::system_error with the spawn's error when the program cannot
    // be started (or a pipe or the pidfd cannot be made). Blocks the calling thread until the
    // exec or the start's bound: for a caller that cannot await.
    static std::shared_ptr<StreamedChild> launch(boost::asio::any_io_executor executor, const std::filesystem::path& executable,
                                                 const std::vector<std::string>& args, const ChildLaunch::Request& request);

    // The same, the start awaited on the caller's executor (ChildStart::await): a child whose
    // folder or program does not answer holds only this start, answered at its bound.
    static boost::asio::awaitable<std::shared_ptr<StreamedChild>> launchAwaited(boost::asio::any_io_executor executor,
                                                                                std::filesystem::path executable,
                                                                                std::vector<std::string> args,
                                                                                ChildLaunch::Request request);

    // Takes over a launched child whose end `endFd` (its pidfd, owned from here) tells.
    static std::shared_ptr<StreamedChild> adopt(boost::asio::any_io_executor executor, ChildLaunch launch, int endFd);

    StreamedChild(const StreamedChild&) = delete;
    StreamedChild& operator=(const StreamedChild&) = delete;
    ~StreamedChild();

    pid_t pid() const { return launch_.pid(); }
    // The strand every handler of the child runs on.
    const boost::asio::strand<boost::asio::any_io_executor>& executor() const { return strand_; }
    // The write end of standard input (the caller owns it); -1 without one.
    int takeStdin() { return launch_.takeStdin(); }

    // Starts reading and watching; call once.
    void watch(Handlers handlers);

    // To the child's process group when it leads one; to a child alone only
    // while it has not been reaped.
    void sendSignal(int signal);
    // Runs the action with the child's pid while it has not been reaped (so the
    // pid is still the child's); false when it has been.
    bool whileUnreaped(const std::function<void(pid_t)>& action);
    // True while the child (or, when it leads one, any member of its group) exists.
    bool isAlive() const;
    // For the exit path only (it may read /proc, so never on an I/O thread): true while
    // what was started is there. A group's id cannot be taken while its leader is
    // unreaped (the pid is still the child's), nor while any member of the group lives;
    // once the group is empty the id is free, and a group made anew under it holds only
    // processes started after this leader was reaped. So after the reap the group counts
    // only while a member started no later than the reap is left.
    bool isStartedGroupAlive() const;
    // The signal to the child or its group, only while isStartedGroupAlive (checked and
    // sent under the reap lock).
    void signalStartedGroup(int signal);
    // SIGTERM now and SIGKILL after the grace to what is still alive.
    void terminate(std::chrono::milliseconds killGrace);
    // terminate(killGrace) after the delay, when anything is still alive then. The delay's
    // timer carries the name (a string literal), so a test holding the clock can tell it apart.
    void endAfter(std::chrono::milliseconds delay, std::chrono::milliseconds killGrace, const char* delayName = "end delay");

private:
    StreamedChild(boost::asio::any_io_executor executor, ChildLaunch launch, int pidFd);
    // A launch whose program runs, taken over with its pidfd.
    static std::shared_ptr<StreamedChild> adoptStarted(boost::asio::any_io_executor executor, ChildLaunch launch);

    void read(std::size_t index);
    // True when standard output waits for its handler's resume.
    bool holdStdout();
    void resumeStdout();
    void awaitExit();
    bool reapIfEnded();
    void onExit();
    void finishWhenDrained();
    void after(std::chrono::milliseconds delay, const char* name, std::function<void()> action);
    void cancelTimersWhenGone();
    bool isStartedGroupAliveLocked() const;

    ChildLaunch launch_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::array<boost::asio::posix::stream_descriptor, 2> outputs_;
    boost::asio::posix::stream_descriptor exit_;
    boost::asio::steady_timer drain_;
    std::array<std::array<char, 65'536>, 2> buffers_{};
    // The pending delayed signals, dropped once nothing of the child is left.
    std::vector<std::shared_ptr<platform::Timer>> timers_;
    Handlers handlers_;
    int openOutputs_ = 2;
    ProcessRunnerResult end_;
    bool exited_ = false;
    bool stdoutHeld_ = false;
    bool ended_ = false;
    mutable std::mutex reapMutex_;  // held while the child is signalled or reaped
    bool reaped_ = false;
    // When the child was reaped, in the clock ticks /proc gives start times in.
    unsigned long long reapedAtTicks_ = 0;
};

}  // namespace tamzil::host
