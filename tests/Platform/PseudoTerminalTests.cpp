// Pseudo-terminals: a program another thread starts while one is being opened never holds its master.
#include "Platform/Processes/PseudoTerminal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The descriptor table of a freshly started `ls`, as it lists /proc/self/fd:
// whatever the test process had open without close-on-exec shows up there.
std::string descriptorsOfASpawnedLs() {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::string program = "/bin/ls", longForm = "-l", folder = "/proc/self/fd";
    char* argv[] = {program.data(), longForm.data(), folder.data(), nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string listing;
    char buffer[4096];
    for (ssize_t count; (count = ::read(output[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, static_cast<std::size_t>(count));
    ::close(output[0]);
    if (failed == 0) ::waitpid(pid, nullptr, 0);
    return listing;
}

TEST(PseudoTerminal, AProgramAnotherThreadStartsMeanwhileNeverHoldsTheMaster) {
    std::atomic<bool> opening{true};
    std::atomic<int> started{0};
    std::atomic<int> leaks{0};
    std::string leaked;
    std::thread starter([&] {
        while (opening.load()) {
            const auto listing = descriptorsOfASpawnedLs();
            if (listing.find("ptmx") != std::string::npos && leaks++ == 0) leaked = listing;
            ++started;
        }
    });

    // Opening takes a fork each time, a wide window for the other thread's start to fall into.
    // On a loaded machine the other thread may not have ended one start by then: go on until it has.
    const auto end = std::chrono::steady_clock::now() + 3s;
    const auto startedDeadline = end + 27s;
    const auto keepOpening = [&](int opened) {
        const auto now = std::chrono::steady_clock::now();
        return ((opened < 300 && now < end) || started.load() == 0) && now < startedDeadline;
    };
    for (int opened = 0; keepOpening(opened); ++opened) {
        const auto child = tamzil::platform::forkPseudoTerminal("", {"/bin/true"}, {}, 24, 80);
        EXPECT_NE(::fcntl(child.masterFd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(child.masterFd);
        ::waitpid(child.pid, nullptr, 0);
    }
    opening = false;
    starter.join();

    EXPECT_GT(started.load(), 0);
    EXPECT_EQ(leaks.load(), 0) << "of " << started.load() << " programs; the first held:\n" << leaked;
}


// The descriptors a program started on a PTY has, as it lists /proc/self/fd.
std::set<int> descriptorsOfAProgramOnAPty(tamzil::platform::DescriptorSweep sweep) {
    const auto child = tamzil::platform::forkPseudoTerminal("", {"/bin/ls", "-1", "/proc/self/fd"}, {}, 24, 80, sweep);
    std::string listing;
    char buffer[4096];
    // EIO once the program's side has closed.
    for (ssize_t count; (count = ::read(child.masterFd, buffer, sizeof buffer)) > 0;) listing.append(buffer, static_cast<std::size_t>(count));
    ::close(child.masterFd);
    ::waitpid(child.pid, nullptr, 0);
    std::set<int> listed;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) listed.insert(std::stoi(line));
    return listed;
}

// Open in the host without close-on-exec, as libraries leave theirs.
struct LeftOpen {
    std::vector<int> descriptors;
    explicit LeftOpen(std::initializer_list<int> at) {
        for (const int number : at) {
            const int opened = ::open("/dev/null", O_RDONLY);
            descriptors.push_back(::dup2(opened, number));
            ::close(opened);
        }
    }
    ~LeftOpen() {
        for (const int descriptor : descriptors) ::close(descriptor);
    }
};

// Whatever the kernel offers, the program gets its three and nothing else of the host's: with
// close_range, and without its marking (before 5.11) by what /proc/self/fd lists, also when the table is full.
TEST(PseudoTerminal, TheProgramHoldsNothingOfTheHostsWithOrWithoutCloseRange) {
    using tamzil::platform::DescriptorSweep;
    const LeftOpen left({40, 700});
    for (const auto sweep : {DescriptorSweep::closeRange, DescriptorSweep::withoutCloseRange, DescriptorSweep::withoutProc}) {
        const auto listed = descriptorsOfAProgramOnAPty(sweep);
        ASSERT_FALSE(listed.empty());
        // 0 to 2, and the one ls lists the folder with.
        EXPECT_LE(*listed.rbegin(), 3) << "sweep " << static_cast<int>(sweep);
    }
    // A full table, with no room to open /proc/self/fd: the sweep asks poll instead.
    EXPECT_EXIT(
        {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 710;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            while (::dup(0) >= 0) {
            }
            // Room for the PTY's two.
            ::close(699);
            ::close(698);
            const auto listed = descriptorsOfAProgramOnAPty(DescriptorSweep::withoutCloseRange);
            std::fprintf(stderr, "highest=%d\n", listed.empty() ? -1 : *listed.rbegin());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "highest=[0-3]\n");
}

// Without /proc the sweep asks which numbers are open up to the highest a descriptor can have,
// not only up to the soft limit: a descriptor left above a limit lowered since is closed too.
TEST(PseudoTerminal, WithoutProcTheSweepReachesDescriptorsAboveALoweredSoftLimit) {
    using tamzil::platform::DescriptorSweep;
    EXPECT_EXIT(
        {
            const LeftOpen left({40, 5000});
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 100;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            const auto listed = descriptorsOfAProgramOnAPty(DescriptorSweep::withoutProc);
            std::fprintf(stderr, "highest=%d\n", listed.empty() ? -1 : *listed.rbegin());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "highest=[0-3]\n");
}

}  // namespace
