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
    // input. Run it on a strand: every handler of the run goes there.
    static boost::asio::awaitable<ProcessRunnerResult> watch(ChildLaunch launch, int pidFd, ProcessRunner::Options options);

private:
    AwaitedChildRun(const boost::asio::any_io_executor& executor, ChildLaunch launch, int pidFd, ProcessRunner::Options options);

    boost::asio::awaitable<ProcessRunnerResult> untilEnd();
    void read(std::size_t index);
    void feedInput();
    void armTimeout();
    void armKillGrace();
    void reap();
    void closeAll();

    ChildLaunch launch_;
    ProcessRunner::Options options_;
    std::array<boost::asio::posix::stream_descriptor, 2> outputs_;
    boost::asio::posix::stream_descriptor input_;
    boost::asio::posix::stream_descriptor exit_;
    platform::Timer timeout_;
    platform::Timer killGrace_;
    boost::asio::steady_timer drainGrace_;
    std::array<std::array<char, 65'536>, 2> buffers_{};
    std::string_view unsent_;
    int openOutputs_ = 2;
    bool reaped_ = false;
    ProcessRunnerResult result_;
};

}  // namespace tamzil::host
