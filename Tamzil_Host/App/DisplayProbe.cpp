// DisplayProbe: the windowed program started once with the probe argument, watched until it
// ends or the limit passes.
#include "Tamzil_Host/App/DisplayProbe.hpp"

#include "Platform/Files/UniqueDescriptor.hpp"
#include "Tamzil_Host/Processes/ChildLaunch.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tamzil::app {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what the child wrote on standard error until it ends (its pidfd becomes readable)
// or the deadline passes; false at the deadline.
bool watchUntilEnd(int pidFd, int stderrFd, Clock::time_point deadline, std::string& errors) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd watched[2] = {{pidFd, POLLIN, 0}, {stderrFd, POLLIN, 0}};
        const int count = ::poll(watched, stderrFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (count < 0 && errno != EINTR) return false;
        if (watched[1].revents & (POLLIN | POLLHUP)) {
            char buffer[1024];
            const ssize_t n = ::read(stderrFd, buffer, sizeof buffer);
            if (n > 0 && errors.size() < 64 * 1024) errors.append(buffer, static_cast<std::size_t>(n));
            if (n == 0) stderrFd = -1;
        }
        if (watched[0].revents & POLLIN) return true;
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

std::string DisplayProbe::problem(const std::filesystem::path& windowedProgram, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    auto child = host::ChildLaunch::start(windowedProgram, {argument}, {});
    if (!child.started()) return windowedProgram.string() + ": " + std::strerror(child.error());
    platform::UniqueDescriptor pidFd(host::openPidDescriptor(child.pid()));
    platform::UniqueDescriptor errorsFd(child.takeStderr());
    std::string errors;
    const bool ended = pidFd.get() >= 0 && watchUntilEnd(pidFd.get(), errorsFd.get(), deadline, errors);
    if (!ended) child.sendSignal(SIGKILL);
    int status = 0;
    while (::waitpid(child.pid(), &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) return "the display did not answer within " + std::to_string(within.count() / 1000) + " s";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return describeEnd(status, errors);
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
