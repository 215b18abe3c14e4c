// Waits for a child's end: a wake of the end descriptor before the end (awaited and streamed runs), and a caller that gives up.
#include "Tamzil_Host/Processes/AwaitedChildRun.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Processes/StreamedChild.hpp"
#include "tests/Tamzil_Host/Processes/ChildProcesses.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UntilKilled.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using tamzil::host::AwaitedChildRun;
using tamzil::host::ChildLaunch;
using tamzil::host::ProcessRunner;
using tamzil::host::ProcessRunnerResult;
using tamzil::host::StreamedChild;
using namespace std::chrono_literals;

bool childEndsWithin(int pidFd, std::chrono::milliseconds bound) {
    pollfd watched{pidFd, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(bound.count())) == 1;
}

// A child whose output is larger than a pipe, the descriptor that tells its real end, and an
// end descriptor that reads ready from the start, as the reactor's early wake does.
struct LargeOutputChild {
    std::optional<ChildLaunch> launch;
    int earlyWake = -1;
    int end = -1;

    void start() {
        earlyWake = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(earlyWake, 0);
        launch.emplace(ChildLaunch::start("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a"}, {}));
        ASSERT_TRUE(launch->started());
        end = tamzil::host::openPidDescriptor(launch->pid());
        ASSERT_GE(end, 0);
    }
};

// Asio's reactor can report the pidfd ready while the child still runs (a readiness it took for a
// descriptor whose record it had just reused). The stand-in here is an end descriptor that reads
// ready from the start: the run must go on reading a child whose output is larger than a pipe,
// rather than wait for an end that needs that output read first.
TEST(AwaitedChildRun, AWakeBeforeTheChildEndsKeepsReadingItsOutput) {
    tamzil::testing::IoThread io;
    LargeOutputChild large;
    ASSERT_NO_FATAL_FAILURE(large.start());
    ChildLaunch& launch = *large.launch;
    const pid_t pid = launch.pid();
    const int earlyWake = large.earlyWake;
    const int childEnd = large.end;
    ProcessRunner::Options options;
    options.timeout = 600s;
    auto run = asio::co_spawn(asio::make_strand(io.executor()), AwaitedChildRun::watch(std::move(launch), earlyWake, options),
                              asio::use_future);

    const bool ended = childEndsWithin(childEnd, 30s);
    EXPECT_TRUE(ended) << "the child's output was left unread after the early wake";
    if (!ended) ::kill(pid, SIGKILL);
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    const ProcessRunnerResult result = run.get();
    EXPECT_EQ(result.stdout.size(), 300000u);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(result.timedOut);
    ::close(childEnd);
}

// The streamed form of the same: its reads go on after the early wake and its end comes once.
TEST(StreamedChildEnd, AWakeBeforeTheChildEndsKeepsReadingItsOutput) {
    tamzil::testing::IoThread io;
    LargeOutputChild large;
    ASSERT_NO_FATAL_FAILURE(large.start());
    ChildLaunch& launch = *large.launch;
    const pid_t pid = launch.pid();
    const int earlyWake = large.earlyWake;
    const int childEnd = large.end;
    const auto child = StreamedChild::adopt(io.executor(), std::move(launch), earlyWake);
    auto read = std::make_shared<std::size_t>(0);
    auto ended = std::make_shared<std::promise<int>>();
    StreamedChild::Handlers handlers;
    handlers.onStdout = [read](std::string_view chunk) { *read += chunk.size(); };
    handlers.onEnd = [ended](const ProcessRunnerResult& end) { ended->set_value(end.terminationStatus()); };
    child->watch(std::move(handlers));

    const bool childEnded = childEndsWithin(childEnd, 30s);
    EXPECT_TRUE(childEnded) << "the child's output was left unread after the early wake";
    if (!childEnded) ::kill(pid, SIGKILL);
    auto status = ended->get_future();
    ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
    EXPECT_EQ(*read, 300000u);
    ::close(childEnd);
}

// The caller's cancellation ends a child long before its time-out, and the run reaps it before
// it answers.
TEST(ProcessRunnerAwaited, ACallerThatGivesUpEndsTheChildLongBeforeItsTimeOut) {
    tamzil::testing::TemporaryDirectory folder;
    const auto pidFile = folder.path() / "pid";
    tamzil::testing::IoThread io;
    ProcessRunner::Options options;
    options.timeout = 600s;
    asio::cancellation_signal giveUp;
    auto run = asio::co_spawn(io.context(),
                              ProcessRunner::run("/bin/sh", {"-c", std::string("echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; ") + tamzil::testing::untilKilledCommand, "sh",
                                                             pidFile.string()},
                                                 options),
                              asio::bind_cancellation_slot(giveUp.slot(), asio::use_future));
    ASSERT_TRUE(tamzil::testing::waitFor([&] { return std::filesystem::exists(pidFile); }));
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    asio::post(io.context(), [&giveUp] { giveUp.emit(asio::cancellation_type::terminal); });

    const bool answered = run.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the cancelled run waited for its time-out";
    if (!answered) {
        ::kill(pid, SIGKILL);
        run.wait();
    }
    try {
        run.get();
        ADD_FAILURE() << "a cancelled run answered as if it had ended by itself";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    // Reaped before the answer: the pid names no process, not even a zombie.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
