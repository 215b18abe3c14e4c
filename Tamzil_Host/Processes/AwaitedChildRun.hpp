// One child awaited without a waiting thread: its end seen through a pidfd, its pipes read as they fill.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <string_view>

namespace tamzil::host {

class AwaitedChildRun : public std::enable_shared_from_this<AwaitedChildRun> {
public:
    // Watches the launched child to its end with the options' time-out and
    // input. Run it on a strand: every handler of the run goes there. `endFd`
    // becomes readable when the child ends (its pidfd); the run owns it.
    // The awaiting coroutine's cancellation ends the child as the time-out
    // does; once the child is reaped the run then throws operation_aborted.
    static boost::asio::awaitable<ProcessRunnerResult> watch(ChildLaunch launch, int endFd, ProcessRunner::Options options);

    // A run let go before its end (its loop ended) still ends and reaps its child.
    ~AwaitedChildRun();

private:
    AwaitedChildRun(const boost::asio::any_io_executor& executor, ChildLaunch launch, int endFd, ProcessRunner::Options options);

    class EndOnCancel;

    boost::asio::awaitable<ProcessRunnerResult> untilEnd();
    boost::asio::awaitable<void> untilReaped();
    bool reapIfEnded();
    void read(std::size_t index);
    void keep(std::size_t index, std::size_t count);
    void feedInput();
    void armTimeout();
    void endChild();
    void armKillGrace();
    void closeAll();

    ChildLaunch launch_;
    ProcessRunner::Options options_;
    std::array<boost::asio::posix::stream_descriptor, 2> outputs_;
    boost::asio::posix::stream_descriptor input_;
    boost::asio::posix::stream_descriptor exit_;
    platform::Timer timeout_;
    platform::Timer killGrace_;
    boost::asio::steady_timer drainGrace_;
    // Looks for the end when the end descriptor cannot be awaited.
    boost::asio::steady_timer endPoll_;
    std::array<std::array<char, 65'536>, 2> buffers_{};
    std::string_view unsent_;
    int openOutputs_ = 2;
    bool reaped_ = false;
    bool ending_ = false;
    bool endedForCaller_ = false;
    ProcessRunnerResult result_;
};

}  // namespace tamzil::host
