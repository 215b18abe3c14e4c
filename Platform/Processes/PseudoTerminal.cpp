// A forkpty of our own: the PTY's descriptors are close-on-exec from the moment they exist.
#include "Platform/Processes/PseudoTerminal.hpp"

#include "Platform/Processes/SpawnGate.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tamzil::platform {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

[[noreturn]] void failWith(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Master and follower of a new PTY, both opened close-on-exec at once: a fork on
// another thread in between must not carry either into the program it starts.
struct PseudoTerminalPair {
    int master = -1;
    int follower = -1;

    PseudoTerminalPair() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) failWith(errno, "forkpty");
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0) failAndClose();
        follower = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (follower < 0) follower = openFollowerByName();
        if (follower < 0) failAndClose();
    }
    ~PseudoTerminalPair() {
        if (follower >= 0) ::close(follower);
        if (master >= 0) ::close(master);
    }
    PseudoTerminalPair(const PseudoTerminalPair&) = delete;
    PseudoTerminalPair& operator=(const PseudoTerminalPair&) = delete;

    // Kernels before 4.13 have no TIOCGPTPEER.
    int openFollowerByName() const {
        char name[128];
        if (::ptsname_r(master, name, sizeof name) != 0) return -1;
        return ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }

    [[noreturn]] void failAndClose() {
        const int error = errno;
        ::close(master);
        master = -1;
        failWith(error, "forkpty");
    }

    int releaseMaster() { return std::exchange(master, -1); }
};

// Runs in the forked child: makes the follower the controlling terminal and the
// standard descriptors of a new session, as login_tty does. dup2 leaves the
// copies without close-on-exec.
void takeTerminal(int follower) {
    ::setsid();
    ::ioctl(follower, TIOCSCTTY, 0);
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) ::dup2(follower, standard);
}

// The descriptor a name of /proc/self/fd stands for; -1 for "." and "..".
int descriptorNamed(const char* name) {
    if (*name == '\0') return -1;
    int number = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9' || number > (INT_MAX - 9) / 10) return -1;
        number = number * 10 + (*name - '0');
    }
    return number;
}

// Numbers a descriptor can have: below the hard limit, which no later limit of this process can
// raise again; where that is unlimited or above the kernel's default ceiling (fs.nr_open), the
// ceiling, as no table grows past it unless an administrator raised it.
constexpr rlim_t descriptorCeiling = 1U << 20;

// The numbers to probe, and how many poll takes at once (no more than the soft limit).
struct ProbeRange {
    rlim_t end = descriptorCeiling;
    int batch = 256;
};

ProbeRange probeRange() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    ProbeRange range;
    range.end = std::min({std::max(limit.rlim_cur, limit.rlim_max), descriptorCeiling, static_cast<rlim_t>(INT_MAX)});
    range.batch = static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur, 1, 256));
    return range;
}

// Marks the descriptor close-on-exec, async-signal-safe; nothing for a number none has.
void markCloseOnExec(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

// Without /proc: asks the kernel which numbers are open, a batch at a time (poll marks a number
// no descriptor has with POLLNVAL), and marks those, so the cost is one call per batch and one
// per open descriptor rather than one per number up to the limit.
void markProbedFrom(int first) {
    pollfd probes[256];
    const auto range = probeRange();
    for (rlim_t start = static_cast<rlim_t>(first); start < range.end; start += static_cast<rlim_t>(range.batch)) {
        const int count = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(range.batch), range.end - start));
        for (int i = 0; i < count; ++i) probes[i] = {static_cast<int>(start) + i, 0, 0};
        if (::poll(probes, static_cast<nfds_t>(count), 0) < 0) {
            // No answer for the batch: each of its numbers is marked.
            for (int i = 0; i < count; ++i) markCloseOnExec(probes[i].fd);
            continue;
        }
        for (int i = 0; i < count; ++i)
            if ((probes[i].revents & POLLNVAL) == 0) markCloseOnExec(probes[i].fd);
    }
}

// closefrom's way without close_range, async-signal-safe: the names /proc/self/fd lists. A full
// table leaves no room for that folder: then poll is asked.
void markListedFrom(int first) {
    const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return markProbedFrom(first);
    alignas(dirent64) char entries[1024];
    for (;;) {
        const long length = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
        if (length <= 0) break;
        for (long at = 0; at < length;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const int descriptor = descriptorNamed(entry->d_name);
            if (descriptor >= first) markCloseOnExec(descriptor);
        }
    }
    ::close(folder);
}

// Marked close-on-exec, never closed here: a close of a file on a disk that does not answer (a
// flush on FUSE or NFS) would hold the child before its exec, which then closes them all.
void markDescriptorsFrom(int first, DescriptorSweep sweep) {
    if (sweep == DescriptorSweep::closeRange && ::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    if (sweep == DescriptorSweep::withoutProc) return markProbedFrom(first);
    markListedFrom(first);
}

// Runs in the forked child: only async-signal-safe calls. Descriptors of the
// host and its blocked or ignored signals must not reach the shell.
[[noreturn]] void becomeProgram(const char* directory, char* const* argv, char* const* environment, DescriptorSweep sweep) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    markDescriptorsFrom(STDERR_FILENO + 1, sweep);
    if (directory[0] != '\0' && ::chdir(directory) != 0) {
        // The shell then starts in the host's directory.
    }
    ::execve(argv[0], argv, environment);
    ::_exit(127);
}

}  // namespace

PseudoTerminalChild forkPseudoTerminal(const std::string& directory, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& environment, unsigned short rows,
                                       unsigned short columns, DescriptorSweep sweep) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
    std::vector<std::string> argTexts = argv;
    std::vector<std::string> envTexts = environment;
    auto argPointers = pointers(argTexts);
    auto envPointers = pointers(envTexts);
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;

    // The host is quitting and has ended its children: no shell is started after them.
    if (SpawnGate::isShut()) failWith(ECANCELED, "forkpty");
    PseudoTerminalPair terminal;
    ::ioctl(terminal.follower, TIOCSWINSZ, &size);
    const pid_t pid = ::fork();
    if (pid < 0) failWith(errno, "forkpty");
    if (pid == 0) {
        takeTerminal(terminal.follower);
        becomeProgram(directory.c_str(), argPointers.data(), envPointers.data(), sweep);
    }
    // Started while the quit shut the gate: it has SIGKILL, and its session sees it end as any other.
    SpawnGate::admit(pid);
    return {pid, terminal.releaseMaster()};
}

void setPseudoTerminalSize(int masterFd, unsigned short rows, unsigned short columns) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    ::ioctl(masterFd, TIOCSWINSZ, &size);
}

}  // namespace tamzil::platform
