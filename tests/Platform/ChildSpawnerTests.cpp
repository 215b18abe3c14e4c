// The child spawner: its children are the host's own, and it holds nothing but its channel.
#include "Platform/Processes/ChildSpawner.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

using tamzil::platform::ChildSpawner;

std::string readAll(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// What a child of the spawner prints and how it ends, with its start report.
struct Ran {
    std::string output;
    std::string report;
    int status = -1;
};

Ran runThroughTheSpawner(ChildSpawner::Request request) {
    int output[2];
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    request.standard = {-1, output[1], output[1]};
    const auto child = ChildSpawner::spawn(request);
    ::close(output[1]);
    Ran ran;
    ran.output = readAll(output[0]);
    ::close(output[0]);
    ran.report = readAll(child.startReportFd);
    ::close(child.startReportFd);
    ::close(child.pidFd);
    ::waitpid(child.pid, &ran.status, 0);
    return ran;
}

// The host waits for the child and is its parent, as when it forked it itself; the spawner is
// a child of the host beside it.
TEST(ChildSpawner, TheChildIsTheHostsOwnAndGetsItsFolderAndEnvironment) {
    ASSERT_GT(ChildSpawner::pid(), 0);
    ChildSpawner::Request request;
    request.program = "/bin/sh";
    request.argv = {"/bin/sh", "-c", "echo $PPID $WORD; pwd"};
    request.environment = {"WORD=given"};
    request.directory = "/";
    const auto ran = runThroughTheSpawner(request);
    EXPECT_EQ(ran.output, std::to_string(::getpid()) + " given\n/\n");
    EXPECT_EQ(ran.report, "");
    EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.status;
}

// A program or a folder that cannot be entered is told on the start report, and the child ends with 127.
TEST(ChildSpawner, AStartThatFailsReportsItsErrorNumber) {
    for (const auto& [program, folder] : {std::pair{"/nonexistent/program", ""}, std::pair{"/bin/true", "/nonexistent/folder"}}) {
        ChildSpawner::Request request;
        request.program = program;
        request.argv = {program};
        request.directory = folder;
        const auto ran = runThroughTheSpawner(request);
        ASSERT_EQ(ran.report.size(), sizeof(int)) << program;
        int error = 0;
        std::memcpy(&error, ran.report.data(), sizeof error);
        EXPECT_EQ(error, ENOENT) << program;
        EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 127) << ran.status;
    }
}

// Whatever the host holds (its standard three, its sockets, its files), the spawner holds only its
// end of the channel.
TEST(ChildSpawner, TheSpawnerHoldsOnlyItsChannel) {
    std::size_t held = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(ChildSpawner::pid()) + "/fd"))
        ++held;
    EXPECT_EQ(held, 1u);
}

// Runs in a fresh copy of the test program, with a spawner of its own that it then ends: each
// start after that fails at once with the same clear error.
[[noreturn]] void startAfterTheSpawnerDied() {
    ::kill(ChildSpawner::pid(), SIGKILL);
    ::waitpid(ChildSpawner::pid(), nullptr, 0);
    ChildSpawner::Request request;
    request.program = "/bin/true";
    request.argv = {"/bin/true"};
    for (int start = 0; start < 2; ++start) {
        try {
            ChildSpawner::spawn(request);
            std::fprintf(stderr, "started\n");
        } catch (const std::system_error& failure) {
            std::fprintf(stderr, "%s\n", failure.what());
        }
    }
    std::_Exit(0);
}

TEST(ChildSpawner, AStartAfterTheSpawnerDiedFailsAtOnceWithAClearError) {
    // A fresh process, not a fork: a fork of this one would share its spawner.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startAfterTheSpawnerDied(), ::testing::ExitedWithCode(0),
                "the child spawner has ended: [^\n]+\nthe child spawner has ended: [^\n]+\n");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
