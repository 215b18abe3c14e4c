// forkpty with everything the child needs prepared before the fork.
#include "Platform/Processes/PseudoTerminal.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

namespace tamzil::platform {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Runs in the forked child: only async-signal-safe calls. Descriptors of the
// host and its blocked or ignored signals must not reach the shell.
[[noreturn]] void becomeProgram(const char* directory, char* const* argv, char* const* environment) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::close_range(3, ~0U, 0);
    if (directory[0] != '\0' && ::chdir(directory) != 0) {
        // The shell then starts in the host's directory.
    }
    ::execve(argv[0], argv, environment);
    ::_exit(127);
}

}  // namespace

PseudoTerminalChild forkPseudoTerminal(const std::string& directory, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& environment, unsigned short rows,
                                       unsigned short columns) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
    std::vector<std::string> argTexts = argv;
    std::vector<std::string> envTexts = environment;
    auto argPointers = pointers(argTexts);
    auto envPointers = pointers(envTexts);
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
    if (pid == 0) becomeProgram(directory.c_str(), argPointers.data(), envPointers.data());
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    return {pid, master};
}

void setPseudoTerminalSize(int masterFd, unsigned short rows, unsigned short columns) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    ::ioctl(masterFd, TIOCSWINSZ, &size);
}

}  // namespace tamzil::platform
