#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>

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

    const auto started = std::chrono::steady_clock::now();
    const auto hung = io.run(ProcessRunner::run("/bin/sh", {"-c", "echo before; exec sleep 30"}, {.cwd = std::nullopt, .env = std::nullopt, .timeout = 300ms, .input = std::nullopt}));
    EXPECT_TRUE(hung.timedOut);
    EXPECT_EQ(hung.stdout, "before\n");
    EXPECT_EQ(hung.exitCode, 128 + 15);  // SIGTERM first; SIGKILL only 1 s later
    // Well inside the sleep's 30 s. Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    const auto env = ProcessRunner::runBlocking("/usr/bin/env", {}, {.cwd = "/", .env = std::map<std::string, std::string>{{"A", "1"}}, .timeout = std::chrono::seconds(5), .input = std::nullopt});
    EXPECT_EQ(env.stdout, "A=1\n");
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
