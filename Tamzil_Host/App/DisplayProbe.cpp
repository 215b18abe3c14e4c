// DisplayProbe: the windowed program started once with the probe argument, watched until it
// ends or the limit passes.
#include "Tamzil_Host/App/DisplayProbe.hpp"

#include "Platform/Files/UniqueDescriptor.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"
#include "Tamzil_Host/Processes/ChildStart.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

namespace tamzil::app {
namespace {

using Clock = platform::TimerClock;

constexpr std::size_t errorsKept = 64 * 1024;

// Appends one read of standard error; what read returned (0 once the pipe has ended).
ssize_t readErrors(int stderrFd, std::string& errors) {
    char buffer[1024];
    const ssize_t n = ::read(stderrFd, buffer, sizeof buffer);
    if (n > 0 && errors.size() < errorsKept) errors.append(buffer, static_cast<std::size_t>(n));
    return n;
}

// What an ended child left in its pipe: its words come before its end, and may not have been
// read when the end was seen. Only what is there now, as a helper it started may hold the pipe.
void readLeftErrors(int stderrFd, std::string& errors) {
    if (stderrFd < 0) return;
    for (;;) {
        pollfd ready{stderrFd, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0 || !(ready.revents & (POLLIN | POLLHUP))) return;
        if (readErrors(stderrFd, errors) <= 0 || errors.size() >= errorsKept) return;
    }
}

// Reads what the child writes on standard error until it ends or the deadline passes; its wait
// status, or nullopt at the deadline. Without a pidfd (-1) the end is asked for between reads.
std::optional<int> watchUntilEnd(pid_t pid, int pidFd, int stderrFd, Clock::time_point deadline, std::string& errors) {
    for (;;) {
        int status = 0;
        if (pidFd < 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
            readLeftErrors(stderrFd, errors);
            return status;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(platform::TimerClockWaitTraits::to_wait_duration(deadline));
        if (pidFd < 0) wait = std::min(wait, std::chrono::milliseconds(50));
        // poll passes over a negative descriptor.
        pollfd watched[2] = {{stderrFd, POLLIN, 0}, {pidFd, POLLIN, 0}};
        if (::poll(watched, 2, static_cast<int>(wait.count())) < 0 && errno != EINTR) return std::nullopt;
        if ((watched[0].revents & (POLLIN | POLLHUP)) && readErrors(stderrFd, errors) == 0) stderrFd = -1;
        if (watched[1].revents & POLLIN) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            readLeftErrors(stderrFd, errors);
            return status;
        }
    }
}

std::string firstLine(const std::string& text) {
    const auto end = text.find('\n');
    return text.substr(0, end);
}

std::string describeEnd(int status, const std::string& errors) {
    std::string reason = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                             : "exit status " + std::to_string(WEXITSTATUS(status));
    if (!errors.empty()) reason += ": " + firstLine(errors);
    return "the display cannot be opened (" + reason + ")";
}

}  // namespace

std::string DisplayProbe::problem(const std::filesystem::path& windowedProgram, std::chrono::milliseconds within,
                                  EndWatch watch) {
    const auto deadline = Clock::now() + within;
    auto child = host::ChildLaunch::start(windowedProgram, {argument}, {.newProcessGroup = true});
    if (const int error = host::ChildStart::awaitBlocking(child, host::ProcessRunner::blockingPool().get_executor()); error != 0)
        return windowedProgram.string() + ": " + std::strerror(error);
    Clock::noteWait(waitName, deadline);
    platform::UniqueDescriptor pidFd(watch == EndWatch::pidDescriptor ? host::openPidDescriptor(child.pid()) : -1);
    platform::UniqueDescriptor errorsFd(child.takeStderr());
    std::string errors;
    const auto status = watchUntilEnd(child.pid(), pidFd.get(), errorsFd.get(), deadline, errors);
    if (!status) {
        // The whole group: a probe that started helpers leaves none behind.
        child.sendSignal(SIGKILL);
        while (::waitpid(child.pid(), nullptr, 0) < 0 && errno == EINTR) {
        }
        return "the display did not answer within " + std::to_string(within.count() / 1000) + " s";
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
    return describeEnd(*status, errors);
}

bool DisplayProbe::isProbe(int argc, char** argv) {
    return argc == 2 && std::strcmp(argv[1], argument) == 0;
}

bool DisplayProbe::takeOpenedArgument(int& argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], openedArgument) != 0) continue;
        for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        return true;
    }
    return false;
}

}  // namespace tamzil::app
