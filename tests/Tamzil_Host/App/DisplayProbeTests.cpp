// The display probe with fake windowed programs and a clock the test holds: its end seen with or
// without a pidfd, and at its limit the whole probe ended.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/App/DisplayProbe.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UntilKilled.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

namespace tamzil::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Watch = DisplayProbe::EndWatch;

fs::path fakeWindowedProgram(const fs::path& folder, const std::string& script) {
    const auto program = folder / "tamzil-host-windows";
    std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

// Whether it opened the display is known only once the probe has ended: with the clock held
// the limit never passes, so each answer comes from the probe's end, seen either way.
TEST(DisplayProbe, ItsEndIsSeenWithOrWithoutAPidfdBeforeTheLimit) {
    const platform::TimerClock::Hold hold;
    const struct {
        std::string script;
        std::string problem;
    } probes[] = {
        {"exit 0", ""},
        {"echo 'cannot open display :9' >&2; exit 1", "the display cannot be opened (exit status 1: cannot open display :9)"},
        // Words longer than one read, all in the pipe by the probe's end.
        {"printf '%060000d\\n' 0 >&2; exit 1", "the display cannot be opened (exit status 1: " + std::string(60000, '0') + ")"},
    };
    for (const auto watch : {Watch::pidDescriptor, Watch::askingForIt}) {
        for (const auto& probe : probes) {
            SCOPED_TRACE(probe.script + (watch == Watch::askingForIt ? " (without a pidfd)" : ""));
            tamzil::testing::TemporaryDirectory folder;
            EXPECT_EQ(DisplayProbe::problem(fakeWindowedProgram(folder.path(), probe.script), DisplayProbe::limit, watch),
                      probe.problem);
        }
    }
}

// A probe that never answers ends at the limit with what it started: the whole process group.
TEST(DisplayProbe, AtTheLimitTheProbeEndsWithWhatItStarted) {
    platform::TimerClock::Hold hold;
    tamzil::testing::TemporaryDirectory folder;
    const auto ready = folder.path() / "ready";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    const std::string untilKilled = std::string(tamzil::testing::untilKilledProgram) + " " +
                                    tamzil::testing::untilKilledArguments[0] + " " + tamzil::testing::untilKilledArguments[1];
    // The helper's output is not the probe's pipe, whose end would end it too.
    const auto program = fakeWindowedProgram(
        folder.path(), untilKilled + " > /dev/null 2>&1 &\necho $! > '" + ready.string() + "'\nexec " + untilKilled);
    auto answer = std::async(std::launch::async, [&] { return DisplayProbe::problem(program); });

    // The probe says it has started its helper.
    pid_t helper = -1;
    std::ifstream(ready) >> helper;
    ASSERT_GT(helper, 0);
    const int helperEnd = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
    ASSERT_GE(helperEnd, 0);
    ASSERT_TRUE(hold.awaitWaits(DisplayProbe::waitName, 1));
    hold.advance(DisplayProbe::limit);
    EXPECT_EQ(answer.get(), "the display did not answer within 10 s");

    pollfd watched{helperEnd, POLLIN, 0};
    EXPECT_EQ(::poll(&watched, 1, 30'000), 1) << "the probe's helper outlived it";
    ::syscall(SYS_pidfd_send_signal, helperEnd, SIGKILL, nullptr, 0);
    ::close(helperEnd);
}

}  // namespace
}  // namespace tamzil::app
