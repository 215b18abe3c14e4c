// A child gets its three descriptors and nothing else of the host's, and its start never waits
// on a disk that holds one of the host's files.
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "tests/support/FuseMirror.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>

namespace {

using tamzil::host::ChildLaunch;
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
// a start is not held by it. The child's exec may wait on that disk; the spawning thread does not.
TEST(ChildLaunchTest, AStartIsNotHeldByAFileTheHostHoldsOnADiskThatDoesNotAnswer) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::ofstream(disk.backing() / "held.db") << "data";
    const int held = ::open((disk.root() / "held.db").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    disk.hang("flush", "/held.db");

    std::optional<ChildLaunch> launch;
    auto started = std::async(std::launch::async, [&launch] {
        launch.emplace(ChildLaunch::start("/bin/true", {}, {}));
    });
    const bool returned = started.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the start waited for the disk";
    disk.release();
    started.wait();
    ASSERT_TRUE(launch && launch->started());
    EXPECT_EQ(exitOf(launch->pid()), 0);
    ::close(held);
}

}  // namespace
