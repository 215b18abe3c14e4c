// Pseudo-terminals: a program on one holds nothing of the host's, not its master nor a file whose disk does not answer.
#include "Platform/Processes/PseudoTerminal.hpp"
#include "tests/support/FuseMirror.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>
#include <sstream>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <memory>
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
std::set<int> descriptorsOfAProgramOnAPty() {
    const auto child = tamzil::platform::forkPseudoTerminal("", {"/bin/ls", "-1", "/proc/self/fd"}, {}, 24, 80);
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

// The program comes from the spawner, which holds none of the host's descriptors: it gets its
// three and nothing else, whatever the host left open, high or low.
TEST(PseudoTerminal, TheProgramHoldsNothingOfTheHosts) {
    const LeftOpen left({40, 700, 5000});
    const auto listed = descriptorsOfAProgramOnAPty();
    ASSERT_FALSE(listed.empty());
    // 0 to 2, and the one ls lists the folder with.
    EXPECT_LE(*listed.rbegin(), 3);
}

// The host holds a file on a disk whose flush does not answer (a FUSE or NFS mount gone quiet):
// a shell started on a PTY never closes it, so it runs and ends while the flush still hangs, and
// so does the next one.
TEST(PseudoTerminal, AProgramRunsAndEndsWhileAFileOfTheHostsWaitsOnItsDisk) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::ofstream(disk.backing() / "held.db") << "data";
    const int held = ::open((disk.root() / "held.db").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    disk.hang("flush", "/held.db");
    const std::shared_ptr<void> closed(nullptr, [&](void*) {
        disk.release();
        ::close(held);
    });
    for (int start = 0; start < 2; ++start) {
        std::promise<std::string> ran;
        auto output = ran.get_future();
        std::thread reader([&ran] {
            try {
                const auto child = tamzil::platform::forkPseudoTerminal("", {"/bin/sh", "-c", "echo ran"}, {}, 24, 80);
                std::string text;
                char buffer[256];
                // EIO once the program's side has closed.
                for (ssize_t count; (count = ::read(child.masterFd, buffer, sizeof buffer)) > 0;)
                    text.append(buffer, static_cast<std::size_t>(count));
                ::close(child.masterFd);
                int status = -1;
                ::waitpid(child.pid, &status, 0);
                ran.set_value(text + "status " + std::to_string(status));
            } catch (...) {
                ran.set_exception(std::current_exception());
            }
        });
        const bool ended = output.wait_for(30s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "start " << start << " waited on the host's file; blocked: " << disk.blocked();
        if (!ended) disk.release();
        reader.join();
        EXPECT_EQ(output.get(), "ran\r\nstatus 0");
    }
    EXPECT_EQ(disk.blocked(), 0);
}

}  // namespace
