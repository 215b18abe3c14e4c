// The process runner's reporting form: start failures, UTF-8, time-outs with SIGTERM then SIGKILL, bounded drains.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/HostInstance.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "tests/Tamzil_Host/Processes/ChildProcesses.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <future>
#include <optional>

namespace {

using tamzil::host::ProcessRunner;
using tamzil::host::ProcessRunnerResult;
using tamzil::platform::TimerClock;
using namespace std::chrono_literals;

ProcessRunner::Options reporting(std::chrono::milliseconds timeout = 30s) {
    ProcessRunner::Options options;
    options.timeout = timeout;
    options.reportStartFailure = true;
    return options;
}

// A shell that ignores SIGTERM, prints "up" and then creates the file given as its
// first argument: once the file is there, the trap is set.
std::vector<std::string> stubbornShell(const std::filesystem::path& ready) {
    return {"-c", "trap '' TERM; echo up; : > \"$1\"; while :; do sleep 0.05; done", "stubborn", ready.string()};
}

// One run of a child that says it is ready by a file, on the held timer clock: its
// time-out passes only once the file is there, its kill grace only once SIGTERM went out.
struct SteppedRun {
    ProcessRunnerResult result;
    std::vector<TimerClock::Wait> waits;
    // Whether the child ended between the SIGTERM and the end of the grace.
    bool endedBeforeTheGrace = false;
};

SteppedRun runPastTheLimits(const std::filesystem::path& ready, std::function<ProcessRunnerResult()> start) {
    std::filesystem::remove(ready);
    // Declared before the hold, so that on a failure the clock runs again before the run is awaited.
    std::optional<std::future<ProcessRunnerResult>> run;
    SteppedRun stepped;
    TimerClock::Hold hold;
    run.emplace(std::async(std::launch::async, std::move(start)));
    EXPECT_TRUE(tamzil::testing::waitFor([&] { return std::filesystem::exists(ready); })) << "the child never got ready";
    EXPECT_TRUE(hold.awaitAndExpire(ProcessRunner::timeoutWaitName, 1));
    EXPECT_TRUE(hold.awaitWaits(ProcessRunner::killGraceWaitName, 1));
    // A short look: SIGTERM has gone out, and the child must still be there.
    stepped.endedBeforeTheGrace = run->wait_for(200ms) == std::future_status::ready;
    EXPECT_TRUE(hold.awaitAndExpire(ProcessRunner::killGraceWaitName, 1));
    if (run->wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end after its kill grace";
        return stepped;
    }
    stepped.result = run->get();
    stepped.waits = hold.waits();
    return stepped;
}

// The waits' names and lengths, in the order they began.
std::string describe(const std::vector<TimerClock::Wait>& waits) {
    std::string text;
    for (const auto& wait : waits)
        text += wait.name + " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait.length).count()) + "ms; ";
    return text;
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
    tamzil::testing::TemporaryDirectory folder;
    const auto ready = folder.path() / "trap-set";
    const auto stepped = runPastTheLimits(ready, [&] { return ProcessRunner::runBlocking("/bin/sh", stubbornShell(ready), reporting(500ms)); });
    const auto& stubborn = stepped.result;
    EXPECT_TRUE(stubborn.timedOut);
    EXPECT_EQ(stubborn.signal, SIGKILL);
    EXPECT_EQ(stubborn.terminationStatus(), 9);
    EXPECT_EQ(stubborn.stdout, "up\n");
    // SIGTERM at the time-out changed nothing; SIGKILL came a second on, as the grace ran out.
    EXPECT_FALSE(stepped.endedBeforeTheGrace);
    EXPECT_EQ(describe(stepped.waits), "process time-out 500ms; process kill grace 1000ms; ");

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

// The host instance's entry comes with every environment, in place of another host's.
TEST(ProcessRunnerReporting, TheGivenEnvironmentIsTheWholeEnvironmentAndStdinIsEmpty) {
    const std::string entry = tamzil::host::HostInstance::environmentEntry() + "\n";
    auto options = reporting();
    options.env = std::map<std::string, std::string>{{"ONLY", "this"}, {tamzil::host::HostInstance::variable, "ANOTHER-HOST"}};
    const auto env = ProcessRunner::runBlocking("/usr/bin/env", {}, options);
    EXPECT_EQ(env.stdout, "ONLY=this\n" + entry);
    const auto inherited = ProcessRunner::runBlocking("/usr/bin/env", {}, reporting());
    EXPECT_NE(("\n" + inherited.stdout).find("\n" + entry), std::string::npos) << inherited.stdout;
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
    // The file the child creates once it is ready: its time-out and kill grace pass only after that.
    std::optional<std::filesystem::path> ready = std::nullopt;
};

std::vector<RunCase> runCases(const std::filesystem::path& folder) {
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
        {"SIGTERM ignored", "/bin/sh", stubbornShell(folder / "trap-set"), stubborn, folder / "trap-set"},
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
    tamzil::testing::TemporaryDirectory folder;
    for (const auto& item : runCases(folder.path())) {
        const auto blocking = [&] { return ProcessRunner::runBlocking(item.program, item.args, item.options); };
        const auto awaited = [&] { return io.run(ProcessRunner::run(item.program, item.args, item.options)); };
        if (!item.ready) {
            EXPECT_EQ(describe(awaited()), describe(blocking())) << item.name;
            continue;
        }
        const auto steppedBlocking = runPastTheLimits(*item.ready, blocking);
        const auto steppedAwaited = runPastTheLimits(*item.ready, awaited);
        EXPECT_EQ(describe(steppedAwaited.result), describe(steppedBlocking.result)) << item.name;
        EXPECT_EQ(describe(steppedAwaited.waits), describe(steppedBlocking.waits)) << item.name;
        EXPECT_FALSE(steppedBlocking.endedBeforeTheGrace || steppedAwaited.endedBeforeTheGrace) << item.name;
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
