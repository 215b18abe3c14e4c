// The process runner's reporting form: start failures, UTF-8, time-outs with SIGTERM then SIGKILL, bounded drains.
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "tests/Tamzil_Host/Processes/ChildProcesses.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <future>

namespace {

using tamzil::host::ProcessRunner;
using tamzil::host::ProcessRunnerResult;
using namespace std::chrono_literals;

ProcessRunner::Options reporting(std::chrono::milliseconds timeout = 30s) {
    ProcessRunner::Options options;
    options.timeout = timeout;
    options.reportStartFailure = true;
    return options;
}

TEST(ProcessRunnerReporting, OutputsAreTextOnlyWhenValidUtf8AndEmptyIsText) {
    const auto mixed = ProcessRunner::runBlocking("/bin/sh", {"-c", "printf ok; printf '\\377\\376' >&2"}, reporting());
    EXPECT_EQ(mixed.stdoutText(), "ok");
    EXPECT_EQ(mixed.stderrText(), std::nullopt);

    const auto silent = ProcessRunner::runBlocking("/bin/true", {}, reporting());
    EXPECT_EQ(silent.stdoutText(), "");
    EXPECT_EQ(silent.stderrText(), "");
    EXPECT_EQ(silent.terminationStatus(), 0);
}

TEST(ProcessRunnerReporting, BothLargeStreamsArriveWhole) {
    const auto big = ProcessRunner::runBlocking(
        "/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2"}, reporting());
    EXPECT_EQ(big.stdout.size(), 300000u);
    EXPECT_EQ(big.stderr.size(), 200000u);
    EXPECT_FALSE(big.timedOut);
}

TEST(ProcessRunnerReporting, AMissingProgramIsReportedAtOnce) {
    const auto started = std::chrono::steady_clock::now();
    const auto missing = ProcessRunner::runBlocking("/nonexistent/program", {}, reporting(30s));
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.stdoutText(), std::nullopt);
    EXPECT_NE(missing.stderr.find("No such file"), std::string::npos) << missing.stderr;
    EXPECT_EQ(missing.terminationStatus(), -1);
    EXPECT_FALSE(missing.timedOut);
    // Well inside the 30 s limit, so it tells a report at once from a wait for the limit, and many times what
    // the report takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

    tamzil::testing::IoThread io;
    const auto async = io.run(ProcessRunner::run("/nonexistent/program", {}, reporting()));
    EXPECT_FALSE(async.started);
}

TEST(ProcessRunnerReporting, AChildIgnoringSigtermIsKilledOneSecondLater) {
    const auto started = std::chrono::steady_clock::now();
    const auto stubborn =
        // Half a second for the shell to set its trap even on a busy machine.
        ProcessRunner::runBlocking("/bin/sh", {"-c", "trap '' TERM; echo up; while :; do sleep 0.05; done"}, reporting(500ms));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(stubborn.timedOut);
    EXPECT_EQ(stubborn.signal, SIGKILL);
    EXPECT_EQ(stubborn.terminationStatus(), 9);
    EXPECT_EQ(stubborn.stdout, "up\n");
    EXPECT_GE(took, 1450ms);
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(took, 30s);

    const auto zero = ProcessRunner::runBlocking("/bin/sleep", {"5"}, reporting(0ms));
    EXPECT_TRUE(zero.timedOut);
    EXPECT_EQ(zero.terminationStatus(), SIGTERM);
}

// A shell that left `sleep 999` in the background holding its pipes, then printed "hi":
// the result came while the grandchild still ran.
void expectEndedWhileTheGrandchildRuns(const ProcessRunnerResult& result) {
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    const auto newline = result.stdout.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(result.stdout.substr(newline + 1), "hi\n");
    const pid_t background = std::stoi(result.stdout.substr(0, newline));
    EXPECT_TRUE(tamzil::testing::isRunning(background));
    ::kill(background, SIGKILL);
}

TEST(ProcessRunnerReporting, ABackgroundGrandchildHoldingThePipesCannotHoldTheCall) {
    const auto result = ProcessRunner::runBlocking("/bin/sh", {"-c", "sleep 999 & echo $!; echo hi"}, reporting(30s));
    expectEndedWhileTheGrandchildRuns(result);
}

TEST(ProcessRunnerReporting, TheGivenEnvironmentIsTheWholeEnvironmentAndStdinIsEmpty) {
    auto options = reporting();
    options.env = std::map<std::string, std::string>{{"ONLY", "this"}};
    const auto env = ProcessRunner::runBlocking("/usr/bin/env", {}, options);
    EXPECT_EQ(env.stdout, "ONLY=this\n");
    const auto input = ProcessRunner::runBlocking("/bin/cat", {}, reporting());
    EXPECT_EQ(input.stdout, "");
    EXPECT_EQ(input.exitCode, 0);
}

TEST(ProcessRunnerReporting, WaitUntilExitOrKillEndsAStubbornChild) {
    const pid_t child = tamzil::testing::startShell("trap '' TERM; while :; do sleep 0.05; done");
    const auto started = std::chrono::steady_clock::now();
    const int status = ProcessRunner::waitUntilExitOrKill(child, 100ms);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

struct RunCase {
    const char* name;
    std::filesystem::path program;
    std::vector<std::string> args;
    ProcessRunner::Options options;
};

std::vector<RunCase> runCases() {
    auto stubborn = reporting(100ms);
    auto fed = reporting();
    fed.input = std::string("fed bytes");
    auto group = reporting(100ms);
    group.newProcessGroup = true;
    auto bare = reporting();
    bare.env = std::map<std::string, std::string>{{"ONLY", "this"}};
    return {
        {"large outputs", "/bin/sh",
         {"-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2; exit 3"}, reporting()},
        {"SIGTERM ignored", "/bin/sh", {"-c", "trap '' TERM; echo up; while :; do sleep 0.05; done"}, stubborn},
        {"no time at all", "/bin/sleep", {"5"}, reporting(0ms)},
        {"a group's time-out", "/bin/sh", {"-c", "sleep 5; echo never"}, group},
        {"input", "/bin/cat", {}, fed},
        {"the whole environment", "/usr/bin/env", {}, bare},
        {"a missing program", "/nonexistent/program", {}, reporting()},
    };
}

std::string describe(const ProcessRunnerResult& result) {
    return "started=" + std::to_string(result.started) + " exit=" + std::to_string(result.exitCode) +
           " signal=" + std::to_string(result.signal) + " timedOut=" + std::to_string(result.timedOut) +
           " out=" + std::to_string(result.stdout.size()) + ":" + result.stdout.substr(0, 20) +
           " err=" + std::to_string(result.stderr.size()) + ":" + result.stderr.substr(0, 40);
}

TEST(ProcessRunnerAwaited, TheAwaitedFormEndsChildrenAsTheBlockingOneDoes) {
    tamzil::testing::IoThread io;
    for (const auto& item : runCases()) {
        const auto blocking = ProcessRunner::runBlocking(item.program, item.args, item.options);
        const auto awaited = io.run(ProcessRunner::run(item.program, item.args, item.options));
        EXPECT_EQ(describe(awaited), describe(blocking)) << item.name;
    }
}

TEST(ProcessRunnerAwaited, ABackgroundGrandchildHoldingThePipesCannotHoldTheRun) {
    tamzil::testing::IoThread io;
    const auto result = io.run(ProcessRunner::run("/bin/sh", {"-c", "sleep 999 & echo $!; echo hi"}, reporting(30s)), 60s);
    expectEndedWhileTheGrandchildRuns(result);
}

TEST(ProcessRunnerAwaited, WaitingChildrenHoldNoThread) {
    // One I/O thread and more children than any pool has threads: they wait side by side, since
    // each child ends only once all twelve have started.
    tamzil::testing::IoThread io;
    tamzil::testing::TemporaryDirectory folder;
    auto options = reporting();
    options.cwd = folder.path();
    const std::string meeting = "touch \"$$\"; while [ \"$(ls | wc -l)\" -lt 12 ]; do sleep 0.05; done";
    std::vector<std::future<ProcessRunnerResult>> runs;
    for (int i = 0; i < 12; ++i)
        runs.push_back(boost::asio::co_spawn(io.context(), ProcessRunner::run("/bin/sh", {"-c", meeting}, options),
                                             boost::asio::use_future));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (auto& run : runs) {
        ASSERT_EQ(run.wait_until(deadline), std::future_status::ready);
        const auto result = run.get();
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0);
    }
}

}  // namespace
