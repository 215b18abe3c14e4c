// Spawns a child with its outputs (and, when asked, its input) on pipes, in its own process group when asked.
#include "Tamzil_Host/Processes/ChildLaunch.hpp"

#include "Platform/Processes/SpawnGate.hpp"
#include "Tamzil_Host/Processes/HostInstance.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <spawn.h>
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

std::vector<char*> nullTerminated(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Marks every descriptor past the standard three close-on-exec rather than closing them in the
// child: the spawning thread waits until the child execs, and a close there of a file whose disk
// does not answer (a flush on FUSE or NFS) would hold it for as long. The exec closes them once
// the spawner has gone on. False where the kernel cannot mark them so (before 5.11).
bool markDescriptorsCloseOnExec() {
    return ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
}

// The host's blocked or ignored signals must not reach the child.
void resetSignals(posix_spawnattr_t& attributes, bool newProcessGroup) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, flags);
}

}  // namespace

ChildLaunch ChildLaunch::start(const std::filesystem::path& executable, const std::vector<std::string>& args,
                               const Request& request) {
    LaunchPipe out, err;
    std::optional<LaunchPipe> in;
    if (request.withInput) in.emplace();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in)
        posix_spawn_file_actions_adddup2(&actions, in->read, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    if (request.cwd) posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    resetSignals(attributes, request.newProcessGroup);

    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto envTexts = launchEnvironment(request.env);
    auto argvPointers = nullTerminated(argv);
    auto envPointers = nullTerminated(envTexts);

    ChildLaunch launch;
    // The host is quitting and has ended its children: none is started after them.
    if (platform::SpawnGate::isShut()) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        launch.error_ = ECANCELED;
        return launch;
    }
    // Libraries open descriptors without close-on-exec (libnats its bus socket, Asio its
    // sockets): the child gets its three and nothing else of the host's, marked just before the
    // spawn and closed in the child only where the kernel cannot mark them.
    if (!markDescriptorsCloseOnExec()) posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    launch.error_ = ::posix_spawn(&launch.pid_, executable.c_str(), &actions, &attributes, argvPointers.data(),
                                  envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (launch.error_ != 0) {
        launch.pid_ = -1;
        return launch;
    }
    // Started while the quit shut the gate: it has SIGKILL, and its owner sees it end as any other.
    platform::SpawnGate::admit(launch.pid_);
    launch.leadsGroup_ = request.newProcessGroup;
    launch.stdout_ = out.takeRead();
    launch.stderr_ = err.takeRead();
    if (in) launch.stdin_ = in->takeWrite();
    return launch;
}

ChildLaunch::ChildLaunch(ChildLaunch&& other) noexcept
    : pid_(other.pid_), error_(other.error_), leadsGroup_(other.leadsGroup_), stdout_(take(other.stdout_)), stderr_(take(other.stderr_)),
      stdin_(take(other.stdin_)) {}

ChildLaunch::~ChildLaunch() {
    for (const int fd : {stdout_, stderr_, stdin_})
        if (fd >= 0) ::close(fd);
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
