// Awaits a child's start report on its pipe, bounded, and writes off a child whose start passed the bound.
#include "Tamzil_Host/Processes/ChildStart.hpp"

#include "Platform/Files/UniqueDescriptor.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/ChildReap.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

// Waits on the loop for the child's end and reaps it then: a child stuck in its disk ends only
// when the disk lets it go, and no thread waits for that. Its pending wait keeps it.
struct EndedChildReap : std::enable_shared_from_this<EndedChildReap> {
    EndedChildReap(const asio::any_io_executor& executor, pid_t child, int pidFd) : end(executor, pidFd), pid(child) {}

    void await() {
        end.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const boost::system::error_code& error) {
            // A wake while it runs is a hint only (ChildReap); the loop's end takes a last look.
            if (!ChildReap::ifEnded(self->pid).ended && !error) self->await();
        });
    }

    asio::posix::stream_descriptor end;
    pid_t pid;
};

void reapWhenEnded(const asio::any_io_executor& executor, pid_t pid, int pidFd) {
    if (pidFd >= 0) std::make_shared<EndedChildReap>(executor, pid, pidFd)->await();
}

// The start went no further than the bound (or its caller gave up): the child has SIGKILL.
int writeOff(ChildLaunch& launch, const asio::any_io_executor& reaper, int error) {
    const pid_t pid = launch.pid();
    ::kill(pid, SIGKILL);
    if (launch.leadsGroup()) ::kill(-pid, SIGKILL);
    reapWhenEnded(reaper, pid, launch.takePidDescriptor());
    launch.recordStartFailure(error);
    return error;
}

// The report's bytes: none when the program runs, an errno when it could not be started. The
// child then exits at once (it holds only its pipes), so it is reaped before the answer.
int reported(ChildLaunch& launch, std::size_t got, int error) {
    if (got < sizeof error) return 0;
    while (::waitpid(launch.pid(), nullptr, 0) < 0 && errno == EINTR) {
    }
    launch.recordStartFailure(error);
    return error;
}

platform::TimerClock::time_point deadlineOf(const ChildLaunch& launch) {
    return platform::TimerClock::time_point(launch.askedAt()) + ChildStart::bound;
}

}  // namespace

std::string ChildStart::boundText() {
    return "its folder or program did not answer within " + std::to_string(bound.count()) + " s";
}

int ChildStart::awaitBlocking(ChildLaunch& launch, const asio::any_io_executor& reaper) {
    if (!launch.started()) return launch.error();
    const platform::UniqueDescriptor report(launch.takeStartReport());
    if (report.get() < 0) return 0;
    const auto deadline = deadlineOf(launch);
    for (;;) {
        const auto wait = platform::TimerClockWaitTraits::to_wait_duration(deadline);
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        pollfd ready{report.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, milliseconds)));
        if (polled > 0) {
            int error = 0;
            ssize_t got = -1;
            do got = ::read(report.get(), &error, sizeof error);
            while (got < 0 && errno == EINTR);
            return reported(launch, got < 0 ? 0 : static_cast<std::size_t>(got), error);
        }
        if (polled < 0 && errno != EINTR) return writeOff(launch, reaper, errno);
        if (platform::TimerClock::now() >= deadline) return writeOff(launch, reaper, ETIMEDOUT);
    }
}

namespace {

using LimitTimer = asio::basic_waitable_timer<platform::TimerClock, platform::TimerClockWaitTraits>;

// A caller that gave up before the report came: the child has SIGKILL and, unless its disk holds
// it, ends at once and is reaped before the answer; one still there at the bound is left to the loop.
asio::awaitable<int> endForACallerThatGaveUp(ChildLaunch& launch) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    const auto executor = co_await asio::this_coro::executor;
    const pid_t pid = launch.pid();
    ::kill(pid, SIGKILL);
    if (launch.leadsGroup()) ::kill(-pid, SIGKILL);
    LimitTimer limit(executor, deadlineOf(launch));
    const auto reap = std::make_shared<EndedChildReap>(executor, pid, launch.takePidDescriptor());
    launch.recordStartFailure(ECANCELED);
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto ending = reap->end.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
        auto limiting = limit.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto outcome = co_await (std::move(ending) || std::move(limiting));
        if (outcome.index() == 0 && ChildReap::ifEnded(pid).ended) co_return ECANCELED;
        if (outcome.index() == 1) break;
    }
    reap->await();
    co_return ECANCELED;
}

}  // namespace

asio::awaitable<int> ChildStart::await(ChildLaunch& launch) {
    if (!launch.started()) co_return launch.error();
    const auto executor = co_await asio::this_coro::executor;
    const int reportFd = launch.takeStartReport();
    if (reportFd < 0) co_return 0;
    asio::posix::stream_descriptor report(executor, reportFd);
    LimitTimer limit(executor, deadlineOf(launch));
    int error = 0;
    using namespace asio::experimental::awaitable_operators;
    auto reading = report.async_read_some(asio::buffer(&error, sizeof error), asio::as_tuple(asio::use_awaitable));
    auto limiting = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto outcome = co_await (std::move(reading) || std::move(limiting));
    if (outcome.index() == 0) {
        const auto [readError, got] = std::get<0>(outcome);
        if (!readError || readError == asio::error::eof) co_return reported(launch, got, error);
    } else if (const auto [limitError] = std::get<1>(outcome); !limitError) {
        co_return writeOff(launch, executor, ETIMEDOUT);
    }
    const int cancelled = co_await endForACallerThatGaveUp(launch);
    co_return cancelled;
}

}  // namespace tamzil::host
