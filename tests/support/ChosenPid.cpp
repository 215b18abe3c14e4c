// Makes a process under a chosen pid through the kernel's next-pid setting, and reads a process's pending signals.
#include "tests/support/ChosenPid.hpp"

#include "tests/support/UntilKilled.hpp"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tamzil::testing {

pid_t untilKilledWithPid(pid_t wanted) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t made = -1;
    for (int attempt = 0; attempt < 100 && made < 0; ++attempt) {
        const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        if (last < 0) break;
        const std::string previous = std::to_string(wanted - 1);
        const bool written = ::write(last, previous.data(), previous.size()) == static_cast<ssize_t>(previous.size());
        ::close(last);
        if (!written) break;
        std::string program = untilKilledProgram;
        std::string follow = untilKilledArguments[0], file = untilKilledArguments[1];
        char* arguments[] = {program.data(), follow.data(), file.data(), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, program.c_str(), nullptr, &attributes, arguments, environ) != 0) break;
        if (pid == wanted) {
            made = pid;
            break;
        }
        // Another process took it first.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    posix_spawnattr_destroy(&attributes);
    return made;
}

unsigned long long pendingSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("ShdPnd:")) return std::stoull(line.substr(7), nullptr, 16);
    return ~0ULL;
}

}  // namespace tamzil::testing
