// A child gets its three descriptors and nothing else of the host's, and its start never holds the loop that starts it on a disk that holds one of the host's files.
#include "Platform/Processes/PseudoTerminal.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <future>
#include <string>

namespace {

namespace asio = boost::asio;
using tamzil::host::ChildLaunch;
using tamzil::host::ProcessRunner;
using tamzil::host::ProcessRunnerResult;
using namespace std::chrono_literals;

std::string outputOf(ChildLaunch& launch) {
    std::string output;
    char buffer[512];
    for (ssize_t got; (got = ::read(launch.stdoutFd(), buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    return output;
}

int exitOf(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A descriptor the host opened without close-on-exec, as libraries do, stays the host's.
TEST(ChildLaunchTest, AChildGetsOnlyItsThreeDescriptors) {
    const int open = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open, 0);
    const int leaked = ::dup2(open, 200);
    ASSERT_EQ(leaked, 200);
    ChildLaunch launch = ChildLaunch::start("/bin/sh", {"-c", "test -e /proc/self/fd/200 && echo held || echo none"}, {});
    ASSERT_TRUE(launch.started());
    EXPECT_EQ(outputOf(launch), "none\n");
    EXPECT_EQ(exitOf(launch.pid()), 0);
    ::close(leaked);
    ::close(open);
}

// The host holds a file on a disk whose flush does not answer (an NFS or FUSE mount gone quiet):
// a child's exec closes it and waits for that disk, the loop that started the child does not. A
// run and a terminal's start on the loop, then the loop answers while the run's child still waits.
TEST(ChildLaunchTest, TheLoopThatStartsAChildGoesOnWhileAHostFileWaitsOnItsDisk) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::ofstream(disk.backing() / "held.db") << "data";
    const int held = ::open((disk.root() / "held.db").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    disk.hang("flush", "/held.db");

    tamzil::testing::IoThread loop;
    std::promise<ProcessRunnerResult> ran;
    auto runEnded = ran.get_future();
    ProcessRunner::Options options;
    // Far past the test's own deadlines: the run ends when its child does, not at its limit.
    options.timeout = 30min;
    asio::co_spawn(loop.context(), ProcessRunner::run("/bin/true", {}, options),
                   [&ran](std::exception_ptr failure, ProcessRunnerResult result) {
                       if (failure) ran.set_exception(failure);
                       else ran.set_value(std::move(result));
                   });
    // The run's child has reached its close of the held file.
    const bool childWaits = disk.waitUntilBlocked(1);
    EXPECT_TRUE(childWaits);

    std::promise<tamzil::platform::PseudoTerminalChild> terminalStarted;
    auto terminal = terminalStarted.get_future();
    asio::post(loop.context(), [&terminalStarted] {
        try {
            terminalStarted.set_value(tamzil::platform::forkPseudoTerminal("", {"/bin/true"}, {}, 24, 80));
        } catch (...) {
            terminalStarted.set_exception(std::current_exception());
        }
    });
    const bool loopWentOn = terminal.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(loopWentOn) << "the run's spawn held its loop until the disk answered";
    EXPECT_NE(runEnded.wait_for(0s), std::future_status::ready) << "the child ended before its disk answered";

    disk.release();
    ASSERT_EQ(runEnded.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(runEnded.get().exitCode, 0);
    ASSERT_EQ(terminal.wait_for(30s), std::future_status::ready);
    const auto child = terminal.get();
    char buffer[256];
    // EIO once the program's side has closed.
    while (::read(child.masterFd, buffer, sizeof buffer) > 0) {
    }
    ::close(child.masterFd);
    EXPECT_EQ(exitOf(child.pid), 0);
    ::close(held);
}

}  // namespace
