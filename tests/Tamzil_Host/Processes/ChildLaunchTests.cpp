// A child gets its three descriptors and nothing else of the host's, so no file of the host's holds its start, and a start whose own folder hangs holds only itself.
#include "Platform/Processes/PseudoTerminal.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ChildStart.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "tests/support/ChildrenBeforeExec.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using tamzil::host::ChildLaunch;
using tamzil::host::ChildStart;
using tamzil::host::ProcessRunner;
using tamzil::host::ProcessRunnerResult;
using namespace std::chrono_literals;
using tamzil::testing::childrenBeforeTheirExec;
using tamzil::testing::reaped;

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

// The host holds a file on a disk whose flush does not answer (a written-off read keeps it open
// on a FUSE or NFS mount gone quiet). A child never closes it, as the spawner that makes it holds
// none of the host's files: a launch, a run on the loop, a blocking run and a terminal's start
// each run and end while the flush still hangs, twice over.
TEST(ChildLaunchTest, ChildrenRunAndEndWhileAFileOfTheHostsWaitsOnItsDisk) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::ofstream(disk.backing() / "held.db") << "data";
    const int held = ::open((disk.root() / "held.db").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    disk.hang("flush", "/held.db");
    const std::shared_ptr<void> closed(nullptr, [&](void*) {
        disk.release();
        ::close(held);
    });

    tamzil::testing::IoThread loop;
    ProcessRunner::Options options;
    // Far past the test's own deadlines: a run ends when its child does, not at its limit.
    options.timeout = 30min;
    using Start = std::function<std::string()>;
    const std::vector<std::pair<const char*, Start>> starts{
        {"launch", [] {
             ChildLaunch launch = ChildLaunch::start("/bin/echo", {"ran"}, {});
             const std::string output = outputOf(launch);
             return output + "exit " + std::to_string(exitOf(launch.pid()));
         }},
        {"run on the loop", [&] {
             const auto result = loop.run(ProcessRunner::run("/bin/echo", {"ran"}, options));
             return result.stdout + "exit " + std::to_string(result.exitCode);
         }},
        {"blocking run", [&] {
             const auto result = ProcessRunner::runBlocking("/bin/echo", {"ran"}, options);
             return result.stdout + "exit " + std::to_string(result.exitCode);
         }},
        {"terminal", [] {
             const auto child = tamzil::platform::forkPseudoTerminal("", {"/bin/echo", "ran"}, {}, 24, 80);
             std::string output;
             char buffer[256];
             // EIO once the program's side has closed.
             for (ssize_t got; (got = ::read(child.masterFd, buffer, sizeof buffer)) > 0;) output.append(buffer, got);
             ::close(child.masterFd);
             return output + "exit " + std::to_string(exitOf(child.pid));
         }},
    };
    for (const auto& [name, start] : starts)
        for (int round = 0; round < 2; ++round) {
            auto ended = std::async(std::launch::async, start);
            const bool answered = ended.wait_for(30s) == std::future_status::ready;
            EXPECT_TRUE(answered) << name << " " << round << " waited on the host's file; blocked: " << disk.blocked();
            if (!answered) disk.release();
            const std::string expected = std::string(name) == "terminal" ? "ran\r\nexit 0" : "ran\nexit 0";
            EXPECT_EQ(ended.get(), expected) << name;
        }
    EXPECT_EQ(disk.blocked(), 0);
}

// A child whose folder lies on a disk that does not answer: its start is answered at its bound
// (the test steps the clock past it), the child has SIGKILL, and starts in healthy folders are
// answered meanwhile, on the loop and on a blocking thread alike.
TEST(ChildLaunchTest, AStartWhoseFolderDoesNotAnswerIsAnsweredAtItsBoundAndTheNextGoesOn) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    // Two folders in two parents: the kernel lets a second look-up in one folder wait behind the first.
    for (const char* parent : {"a", "b"}) std::filesystem::create_directories(disk.backing() / parent / "stuck");
    tamzil::platform::TimerClock::Hold clock;
    tamzil::testing::IoThread loop;
    disk.hang("*", "/a/stuck");
    disk.hang("*", "/b/stuck");

    const auto stuckIn = [&](const char* folder) {
        ProcessRunner::Options stuck;
        stuck.cwd = disk.root() / folder / "stuck";
        stuck.reportStartFailure = true;
        stuck.timeout = 30min;
        return stuck;
    };
    ProcessRunner::Options healthy;
    healthy.timeout = 30min;
    std::vector<std::future<ProcessRunnerResult>> stuckRuns;
    stuckRuns.push_back(asio::co_spawn(loop.context(), ProcessRunner::run("/bin/true", {}, stuckIn("a")), asio::use_future));
    stuckRuns.push_back(std::async(std::launch::async, [&] { return ProcessRunner::runBlocking("/bin/true", {}, stuckIn("b")); }));
    // A case that fails early lets the children go before it waits for their runs.
    const std::shared_ptr<void> released(nullptr, [&](void*) { disk.release(); });
    // Both children wait on the folder: their bounds count from their starts, asked before that.
    ASSERT_TRUE(disk.waitUntilBlocked(2)) << disk.blocked();
    const auto stuckChildren = childrenBeforeTheirExec();
    EXPECT_EQ(stuckChildren.size(), 2u);

    const auto onTheLoop = loop.run(ProcessRunner::run("/bin/echo", {"healthy"}, healthy));
    EXPECT_EQ(onTheLoop.stdout, "healthy\n");
    auto blocking = std::async(std::launch::async, [&] { return ProcessRunner::runBlocking("/bin/echo", {"healthy"}, healthy); });
    ASSERT_EQ(blocking.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(blocking.get().stdout, "healthy\n");
    for (auto& run : stuckRuns) EXPECT_NE(run.wait_for(0s), std::future_status::ready) << "answered before its bound";

    clock.advance(ChildStart::bound + 1s);
    for (auto& run : stuckRuns) {
        ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
        const auto result = run.get();
        EXPECT_FALSE(result.started);
        EXPECT_NE(result.stderr.find("cannot start /bin/true (" + ChildStart::boundText() + ")"), std::string::npos)
            << result.stderr;
    }
    // Their SIGKILL takes effect once the disk lets them go, and the loops reap them then.
    disk.release();
    for (const pid_t child : stuckChildren) EXPECT_TRUE(tamzil::testing::eventually([&] { return reaped(child); })) << child;
}

// A caller that gives up while its child waits on its folder: the child has SIGKILL, which takes
// effect once its disk lets it go, and the run answers then, with the child already reaped.
TEST(ChildLaunchTest, ACallerThatGivesUpWhileItsChildsFolderHangsIsAnsweredWithTheChildReaped) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "a" / "stuck");
    // Held and never stepped: the start's bound does not pass here.
    tamzil::platform::TimerClock::Hold clock;
    tamzil::testing::IoThread loop;
    disk.hang("*", "/a/stuck");
    ProcessRunner::Options options;
    options.cwd = disk.root() / "a" / "stuck";
    options.timeout = 30min;
    asio::cancellation_signal giveUp;
    auto run = asio::co_spawn(loop.context(), ProcessRunner::run("/bin/true", {}, options),
                              asio::bind_cancellation_slot(giveUp.slot(), asio::use_future));
    const std::shared_ptr<void> released(nullptr, [&](void*) { disk.release(); });
    ASSERT_TRUE(disk.waitUntilBlocked(1)) << disk.blocked();
    const auto stuckChildren = childrenBeforeTheirExec();
    ASSERT_EQ(stuckChildren.size(), 1u);
    asio::post(loop.context(), [&giveUp] { giveUp.emit(asio::cancellation_type::terminal); });
    disk.release();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    try {
        run.get();
        ADD_FAILURE() << "a cancelled run answered as if it had run";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    EXPECT_TRUE(reaped(stuckChildren[0]));
}

}  // namespace
