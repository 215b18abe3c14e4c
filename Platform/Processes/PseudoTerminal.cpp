// A forkpty of our own through the child spawner: the PTY's descriptors are close-on-exec from the moment they exist.
#include "Platform/Processes/PseudoTerminal.hpp"

#include "Platform/Processes/ChildSpawner.hpp"
#include "Platform/Processes/SpawnGate.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tamzil::platform {

namespace {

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

}  // namespace

PseudoTerminalChild forkPseudoTerminal(const std::string& directory, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& environment, unsigned short rows,
                                       unsigned short columns) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
    ChildSpawner::Request request;
    request.program = argv[0];
    request.argv = argv;
    request.environment = environment;
    request.directory = directory;
    // The shell then starts in the host's directory.
    request.directoryMayFail = true;
    request.newSession = true;
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;

    // The host is quitting and has ended its children: no shell is started after them.
    if (SpawnGate::isShut()) failWith(ECANCELED, "forkpty");
    PseudoTerminalPair terminal;
    ::ioctl(terminal.follower, TIOCSWINSZ, &size);
    request.standard = {terminal.follower, terminal.follower, terminal.follower};
    ChildSpawner::Child child;
    try {
        child = ChildSpawner::spawn(request);
    } catch (const std::system_error& failure) {
        failWith(failure.code().value(), "forkpty");
    }
    // A program that cannot be started ends with 127, as a shell's failed exec does.
    ::close(child.startReportFd);
    ::close(child.pidFd);
    // Started while the quit shut the gate: it has SIGKILL, and its session sees it end as any other.
    SpawnGate::admit(child.pid);
    return {child.pid, terminal.releaseMaster()};
}

void setPseudoTerminalSize(int masterFd, unsigned short rows, unsigned short columns) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    ::ioctl(masterFd, TIOCSWINSZ, &size);
}

}  // namespace tamzil::platform
