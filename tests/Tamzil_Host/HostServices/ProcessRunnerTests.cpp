#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/HostInstance.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

namespace {

using tamzil::host::ProcessRunner;
using namespace std::chrono_literals;

TEST(ProcessRunner, CollectsOutputsAndKillsAtTheTimeOut) {
    tamzil::testing::IoThread io;
    const auto done = io.run(ProcessRunner::run("/bin/sh", {"-c", "echo out; echo err >&2; read x; exit 3"}, {}));
    EXPECT_EQ(done.stdout, "out\n");
    EXPECT_EQ(done.stderr, "err\n");
    EXPECT_EQ(done.exitCode, 3);  // standard input is the null device, so read ends at once
    EXPECT_FALSE(done.timedOut);

    {
        // The time-out passes on the held clock, once the child has printed and said so by a file.
        tamzil::testing::TemporaryDirectory folder;
        std::optional<std::future<tamzil::host::ProcessRunnerResult>> running;
        tamzil::platform::TimerClock::Hold hold;
        running.emplace(boost::asio::co_spawn(
            io.context(),
            ProcessRunner::run("/bin/sh", {"-c", "echo before; : > printed; exec sleep 30"},
                               {.cwd = folder.path(), .env = std::nullopt, .timeout = 300ms, .input = std::nullopt}),
            boost::asio::use_future));
        tamzil::testing::eventually([&] { return std::filesystem::exists(folder.path() / "printed"); });
        ASSERT_TRUE(hold.awaitAndExpire(ProcessRunner::timeoutWaitName, 1));
        // Well inside the sleep's 30 s, and with the kill grace still standing.
        ASSERT_EQ(running->wait_for(30s), std::future_status::ready);
        const auto hung = running->get();
        EXPECT_TRUE(hung.timedOut);
        EXPECT_EQ(hung.stdout, "before\n");
        EXPECT_EQ(hung.exitCode, 128 + 15);  // SIGTERM first; SIGKILL only 1 s later
        EXPECT_EQ(hold.waits().back().length, ProcessRunner::killGrace);
    }

    const auto env = ProcessRunner::runBlocking("/usr/bin/env", {}, {.cwd = "/", .env = std::map<std::string, std::string>{{"A", "1"}}, .timeout = std::chrono::seconds(5), .input = std::nullopt});
    EXPECT_EQ(env.stdout, "A=1\n" + tamzil::host::HostInstance::environmentEntry() + "\n");
    EXPECT_THROW(io.run(ProcessRunner::run("/nonexistent/program", {}, {})), std::system_error);
}

TEST(ProcessRunner, FeedsStandardInputWhileReadingTheOutputs) {
    // More than a pipe holds in each direction: the writes and reads must interleave.
    const std::string big(1 << 20, 'x');
    ProcessRunner::Options options;
    options.timeout = std::chrono::seconds(10);
    options.input = big;
    const auto echoed = ProcessRunner::runBlocking("/bin/cat", {}, options);
    EXPECT_EQ(echoed.exitCode, 0);
    EXPECT_EQ(echoed.stdout.size(), big.size());

    // A child that reads nothing neither blocks the feed nor ends the host with SIGPIPE.
    const auto ignored = ProcessRunner::runBlocking("/bin/true", {}, options);
    EXPECT_EQ(ignored.exitCode, 0);
    EXPECT_FALSE(ignored.timedOut);

    options.input = std::string();
    const auto empty = ProcessRunner::runBlocking("/bin/cat", {}, options);
    EXPECT_EQ(empty.stdout, "");
    EXPECT_EQ(empty.exitCode, 0);
}

}  // namespace
