// RipgrepLineRun: output lines across chunk ends, the last line without "\n", the time-out and a start failure.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Project/RipgrepLineRun.hpp"
#include "Tamzil_Host/Processes/ChildStart.hpp"
#include "tests/support/ChildrenBeforeExec.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/Tamzil_Host/Project/ProjectFixtures.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

namespace tamzil::project {
namespace {

using testing::ProjectTest;

class RipgrepLineRunTest : public ProjectTest {
protected:
    // Runs a shell script in place of rg, keeping the lines it was handed.
    host::ProcessRunnerResult runScript(const std::string& script, std::chrono::milliseconds timeout,
                                        std::size_t wantedLines = SIZE_MAX) {
        return io.run(RipgrepLineRun::run(pool.get_executor(), "/bin/sh", {"-c", script}, root(), timeout,
                                          [this, wantedLines](std::string_view line) {
                                              lines.emplace_back(line);
                                              return lines.size() < wantedLines;
                                          }));
    }

    std::vector<std::string> lines;
    tamzil::testing::IoThread io;
};

TEST_F(RipgrepLineRunTest, HandsOnWholeLinesWhateverTheChunks) {
    const auto result = runScript("head -c 200000 /dev/zero | tr '\\0' x; echo; echo second; printf last; echo oops >&2; exit 1",
                                  std::chrono::seconds(10));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(200000, 'x'));
    EXPECT_EQ(lines[1], "second");
    EXPECT_EQ(lines[2], "last");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.stderr, "oops\n");
    EXPECT_FALSE(result.timedOut);
}

TEST_F(RipgrepLineRunTest, ALineHandlerThatWantsNoMoreStillWaitsForTheEnd) {
    const auto result = runScript("echo one; echo two; echo three; sleep 0.2; echo late >&2; exit 2",
                                  std::chrono::seconds(10), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"one"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.stderr, "late\n");
}

TEST_F(RipgrepLineRunTest, ARunPastItsTimeOutIsTerminated) {
    // The time-out passes on the held clock, once the script has printed its line and said so by a file.
    std::optional<std::future<host::ProcessRunnerResult>> running;
    platform::TimerClock::Hold hold;
    auto run = RipgrepLineRun::run(pool.get_executor(), "/bin/sh", {"-c", "echo before; : > printed; exec sleep 100"}, root(),
                                   std::chrono::milliseconds(200), [this](std::string_view line) {
                                       lines.emplace_back(line);
                                       return true;
                                   });
    running.emplace(boost::asio::co_spawn(io.context(), std::move(run), boost::asio::use_future));
    tamzil::testing::eventually([&] { return std::filesystem::exists(workspace.path() / "printed"); });
    ASSERT_TRUE(hold.awaitAndExpire(RipgrepLineRun::timeoutWaitName, 1));
    // Well inside the sleep's 100 s, and with the kill grace still standing.
    ASSERT_EQ(running->wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto result = running->get();
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(lines, std::vector<std::string>{"before"});
    EXPECT_EQ(result.exitCode, 128 + SIGTERM);
}

// A search whose folder does not answer its child's chdir holds only itself: work posted to the
// same loop runs meanwhile, and the run is refused at the start's bound.
TEST_F(RipgrepLineRunTest, ARunWhoseFolderDoesNotAnswerLeavesItsLoopFreeAndThrowsAtTheBound) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "a" / "stuck");
    platform::TimerClock::Hold clock;
    disk.hang("*", "/a/stuck");
    const std::shared_ptr<void> released(nullptr, [&](void*) { disk.release(); });
    auto run = RipgrepLineRun::run(pool.get_executor(), "/bin/true", {}, (disk.root() / "a" / "stuck").string(),
                                   std::chrono::seconds(10), [](std::string_view) { return true; });
    auto running = boost::asio::co_spawn(io.context(), std::move(run), boost::asio::use_future);
    ASSERT_TRUE(disk.waitUntilBlocked(1)) << disk.blocked();
    const auto stuckChildren = tamzil::testing::childrenBeforeTheirExec();
    EXPECT_EQ(stuckChildren.size(), 1u);

    std::promise<void> pinged;
    boost::asio::post(io.executor(), [&pinged] { pinged.set_value(); });
    EXPECT_EQ(pinged.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the loop waits on the start";
    EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before its bound";

    clock.advance(host::ChildStart::bound + std::chrono::seconds(1));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    try {
        running.get();
        ADD_FAILURE() << "the run started";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ETIMEDOUT);
        EXPECT_EQ(std::string(error.what()).rfind("cannot start /bin/true", 0), 0u) << error.what();
    }
    // Its SIGKILL takes effect once the disk lets it go, and the loop reaps it then.
    disk.release();
    for (const pid_t child : stuckChildren) EXPECT_TRUE(tamzil::testing::eventually([&] { return tamzil::testing::reaped(child); }));
}

TEST_F(RipgrepLineRunTest, AProgramThatCannotStartThrows) {
    try {
        io.run(RipgrepLineRun::run(pool.get_executor(), workspace.path() / "no-such-rg", {}, root(),
                                   std::chrono::seconds(1), [](std::string_view) { return true; }));
        FAIL() << "the run started";
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("cannot start " + (workspace.path() / "no-such-rg").string(), 0), 0u)
            << error.what();
    }
}

}  // namespace
}  // namespace tamzil::project
