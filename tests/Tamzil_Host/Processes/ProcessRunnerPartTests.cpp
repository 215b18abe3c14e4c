// The process runner's reporting form: start failures, UTF-8, time-outs with SIGTERM then SIGKILL, bounded drains.
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "tests/Tamzil_Host/Processes/ChildProcesses.hpp"
#include "tests/support/IoThread.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using tamzil::host::ProcessRunner;
using namespace std::chrono_literals;

ProcessRunner::Options reporting(std::chrono::milliseconds timeout = 10s) {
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
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    tamzil::testing::IoThread io;
    const auto async = io.run(ProcessRunner::run("/nonexistent/program", {}, reporting()));
    EXPECT_FALSE(async.started);
}

TEST(ProcessRunnerReporting, AChildIgnoringSigtermIsKilledOneSecondLater) {
    const auto started = std::chrono::steady_clock::now();
    const auto stubborn =
        ProcessRunner::runBlocking("/bin/sh", {"-c", "trap '' TERM; echo up; while :; do sleep 0.05; done"}, reporting(100ms));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(stubborn.timedOut);
    EXPECT_EQ(stubborn.signal, SIGKILL);
    EXPECT_EQ(stubborn.terminationStatus(), 9);
    EXPECT_EQ(stubborn.stdout, "up\n");
    EXPECT_GE(took, 1050ms);
    EXPECT_LT(took, 4s);

    const auto zero = ProcessRunner::runBlocking("/bin/sleep", {"5"}, reporting(0ms));
    EXPECT_TRUE(zero.timedOut);
    EXPECT_EQ(zero.terminationStatus(), SIGTERM);
}

TEST(ProcessRunnerReporting, ABackgroundGrandchildHoldingThePipesCannotHoldTheCall) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = ProcessRunner::runBlocking("/bin/sh", {"-c", "sleep 999 & echo $!; echo hi"}, reporting(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    const auto newline = result.stdout.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(result.stdout.substr(newline + 1), "hi\n");
    const pid_t background = std::stoi(result.stdout.substr(0, newline));
    ::kill(background, SIGKILL);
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
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
