// Starts a child through the spawner with its outputs (and, when asked, its input) on pipes, in its own process group when asked.
#include "Tamzil_Host/Processes/ChildLaunch.hpp"

#include "Platform/Processes/ChildSpawner.hpp"
#include "Platform/Processes/SpawnGate.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/HostInstance.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <optional>
#include <system_error>
#include <utility>
#include <unistd.h>

extern char** environ;

namespace tamzil::host {

namespace {

struct LaunchPipe {
    int read = -1;
    int write = -1;
    LaunchPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        read = fds[0];
        write = fds[1];
    }
    ~LaunchPipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    int takeRead() { return std::exchange(read, -1); }
    int takeWrite() { return std::exchange(write, -1); }
};

// The child's environment, the host's own when none is given, with this host instance's entry in
// place of any other: whatever environment a caller built, the quit finds the child by it.
std::vector<std::string> launchEnvironment(const std::optional<std::map<std::string, std::string>>& given) {
    const std::string_view variable = HostInstance::variable;
    const auto other = [&](std::string_view entry) {
        return !(entry.size() > variable.size() && entry.starts_with(variable) && entry[variable.size()] == '=');
    };
    std::vector<std::string> texts;
    if (given) {
        for (const auto& [key, value] : *given)
            if (key != variable) texts.push_back(key + "=" + value);
    } else {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            if (other(*entry)) texts.emplace_back(*entry);
    }
    texts.push_back(HostInstance::environmentEntry());
    return texts;
}

}  // namespace

ChildLaunch ChildLaunch::start(const std::filesystem::path& executable, const std::vector<std::string>& args,
                               const Request& request) {
    LaunchPipe out, err;
    std::optional<LaunchPipe> in;
    if (request.withInput) in.emplace();

    platform::ChildSpawner::Request spawn;
    spawn.program = executable.string();
    spawn.argv.push_back(spawn.program);
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.environment = launchEnvironment(request.env);
    if (request.cwd) spawn.directory = request.cwd->string();
    spawn.standard = {in ? in->read : -1, out.write, err.write};
    spawn.newProcessGroup = request.newProcessGroup;

    ChildLaunch launch;
    // The host is quitting and has ended its children: none is started after them.
    if (platform::SpawnGate::isShut()) {
        launch.error_ = ECANCELED;
        return launch;
    }
    launch.askedAt_ = platform::TimerClock::now().time_since_epoch();
    // Throws when the spawner cannot make it or has gone (which it logs).
    const platform::ChildSpawner::Child child = platform::ChildSpawner::spawn(spawn);
    // Started while the quit shut the gate: it has SIGKILL, and its owner sees it end as any other.
    platform::SpawnGate::admit(child.pid);
    launch.pid_ = child.pid;
    launch.pidFd_ = child.pidFd;
    launch.startReport_ = child.startReportFd;
    launch.leadsGroup_ = request.newProcessGroup;
    launch.stdout_ = out.takeRead();
    launch.stderr_ = err.takeRead();
    if (in) launch.stdin_ = in->takeWrite();
    return launch;
}

ChildLaunch::ChildLaunch(ChildLaunch&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), error_(other.error_), leadsGroup_(other.leadsGroup_), stdout_(take(other.stdout_)),
      stderr_(take(other.stderr_)), stdin_(take(other.stdin_)), pidFd_(take(other.pidFd_)), startReport_(take(other.startReport_)),
      askedAt_(other.askedAt_) {}

ChildLaunch::~ChildLaunch() {
    for (const int fd : {stdout_, stderr_, stdin_, pidFd_, startReport_})
        if (fd >= 0) ::close(fd);
}

int ChildLaunch::takePidDescriptor() {
    if (pidFd_ >= 0) return take(pidFd_);
    return started() ? openPidDescriptor(pid_) : -1;
}

void ChildLaunch::recordStartFailure(int error) {
    pid_ = -1;
    error_ = error;
    for (int* fd : {&stdout_, &stderr_, &stdin_, &pidFd_, &startReport_})
        if (*fd >= 0) ::close(take(*fd));
}

int ChildLaunch::take(int& fd) { return std::exchange(fd, -1); }

void ChildLaunch::sendSignal(int signal) const {
    if (pid_ <= 0) return;
    ::kill(leadsGroup_ ? -pid_ : pid_, signal);
}

long writeWithoutPipeSignal(int fd, std::string_view bytes) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    const int writeError = errno;
    if (written < 0 && writeError == EPIPE) {
        const timespec noWait{0, 0};
        ::sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = writeError;
    return written;
}

int openPidDescriptor(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace tamzil::host
