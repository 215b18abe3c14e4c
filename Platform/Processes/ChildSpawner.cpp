// The spawner process and the host's side of its channel: a request with the child's descriptors, a pid and a pidfd back.
#include "Platform/Processes/ChildSpawner.hpp"

#include "Platform/SystemLog/JournaldSystemLog.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tamzil::platform {

namespace {

enum RequestFlag : std::uint32_t {
    newProcessGroupFlag = 1,
    newSessionFlag = 2,
    directoryMayFailFlag = 4,
};

// One message each way. The texts travel in a memory file handed with the descriptors: an
// environment and an argument list can be larger than one packet may be.
struct RequestHeader {
    std::uint32_t flags = 0;
    std::uint32_t payloadSize = 0;
    std::uint32_t argumentCount = 0;
    std::uint32_t environmentCount = 0;
    // Bit i: the request hands a descriptor for standard descriptor i (else the null device).
    std::uint32_t givenStandard = 0;
};

struct Reply {
    std::int32_t error = 0;
    std::int32_t pid = -1;
};

constexpr int maxPassed = 4;

// The kernel's clone_args up to its first version's end, without <linux/sched.h>, whose macros
// glibc's <sched.h> defines as well.
struct CloneArguments {
    std::uint64_t flags = 0;
    std::uint64_t pidfd = 0;
    std::uint64_t childTid = 0;
    std::uint64_t parentTid = 0;
    std::uint64_t exitSignal = 0;
    std::uint64_t stack = 0;
    std::uint64_t stackSize = 0;
    std::uint64_t tls = 0;
};

struct HostSide {
    std::mutex exchange;
    int channel = -1;
    std::atomic<pid_t> spawner{-1};
    pid_t owner = -1;
    // No start after this: the spawner has gone, or its end was asked.
    std::atomic<bool> ended{false};
    std::atomic<bool> endAsked{false};
};

HostSide& hostSide() {
    static HostSide side;
    return side;
}

// Sends the bytes with the descriptors; false when the peer has gone.
bool sendWith(int channel, const void* bytes, std::size_t size, const int* fds, int count) {
    iovec part{const_cast<void*>(bytes), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxPassed)]{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (count > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
        std::memcpy(CMSG_DATA(header), fds, sizeof(int) * static_cast<std::size_t>(count));
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(channel, &message, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent) == size;
        if (errno != EINTR) return false;
    }
}

// Receives one message and its descriptors (close-on-exec); the byte count, 0 at the peer's end,
// -1 on a failure. A message whose descriptors did not all fit (a full descriptor table) has
// them closed and `truncated` set.
ssize_t receiveWith(int channel, void* bytes, std::size_t size, int* fds, int& count, bool& truncated) {
    count = 0;
    truncated = false;
    iovec part{bytes, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxPassed)]{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = -1;
    do got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got < 0) return got;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const auto passed = static_cast<int>((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < passed; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + sizeof(int) * static_cast<std::size_t>(i), sizeof fd);
            if (count < maxPassed) fds[count++] = fd;
            else ::close(fd);
        }
    }
    if ((message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0) {
        for (int i = 0; i < count; ++i) ::close(fds[i]);
        count = 0;
        truncated = true;
    }
    return got;
}

// ---- In the spawner ----

// What one request asks, its texts pointing into the mapped memory file.
struct Spawn {
    RequestHeader header;
    const char* program = nullptr;
    const char* directory = nullptr;
    std::vector<char*> argv;
    std::vector<char*> environment;
    int standard[3] = {-1, -1, -1};
};

// Points the request's texts into the mapping; false when they are not the counts it claims.
bool readTexts(const char* bytes, std::size_t size, Spawn& spawn) {
    if (size == 0 || bytes[size - 1] != '\0') return false;
    const std::size_t wanted = 2 + std::size_t{spawn.header.argumentCount} + spawn.header.environmentCount;
    std::size_t index = 0;
    for (std::size_t at = 0; at < size; ++index) {
        const char* text = bytes + at;
        at += std::strlen(text) + 1;
        if (index == 0) spawn.program = text;
        else if (index == 1) spawn.directory = text;
        else if (index < 2 + spawn.header.argumentCount) spawn.argv.push_back(const_cast<char*>(text));
        else spawn.environment.push_back(const_cast<char*>(text));
    }
    spawn.argv.push_back(nullptr);
    spawn.environment.push_back(nullptr);
    return index == wanted && spawn.program[0] != '\0';
}

// Tells the host the child could not become its program, and ends the child.
[[noreturn]] void failStart(int report, int error) {
    [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// A descriptor moved past the standard three, close-on-exec: the spawner holds nothing below 3,
// so what it received may lie there.
int aboveStandard(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); }

// Runs in the new child, a copy of the single-threaded spawner; nothing here waits on the
// host. Every descriptor the spawner holds is close-on-exec, so the exec leaves the child its
// three and nothing else.
[[noreturn]] void becomeProgram(const Spawn& spawn, int report) {
    report = aboveStandard(report);
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if ((spawn.header.flags & newSessionFlag) != 0) ::setsid();
    else if ((spawn.header.flags & newProcessGroupFlag) != 0) ::setpgid(0, 0);
    int moved[3];
    for (int slot = 0; slot < 3; ++slot) {
        const int source = spawn.standard[slot] >= 0 ? spawn.standard[slot] : ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (source < 0) failStart(report, errno);
        moved[slot] = aboveStandard(source);
        if (moved[slot] < 0) failStart(report, errno);
    }
    for (int slot = 0; slot < 3; ++slot)
        if (::dup2(moved[slot], slot) < 0) failStart(report, errno);
    if ((spawn.header.flags & newSessionFlag) != 0) ::ioctl(STDIN_FILENO, TIOCSCTTY, 0);
    if (spawn.directory[0] != '\0' && ::chdir(spawn.directory) != 0 && (spawn.header.flags & directoryMayFailFlag) == 0)
        failStart(report, errno);
    ::execve(spawn.program, spawn.argv.data(), spawn.environment.data());
    failStart(report, errno);
}

// A child of the host, not of the spawner: the host reaps it, signals it and finds it below
// itself as it did when it made its children itself.
pid_t cloneAsSibling(int& pidFd) {
    CloneArguments arguments;
    arguments.flags = CLONE_PARENT | CLONE_PIDFD;
    arguments.pidfd = reinterpret_cast<std::uintptr_t>(&pidFd);
    const long made = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (made >= 0 || errno != ENOSYS) return static_cast<pid_t>(made);
    // Before 5.3: clone, which puts the pidfd where its parent tid would go.
    return static_cast<pid_t>(::syscall(SYS_clone, CLONE_PARENT | CLONE_PIDFD, nullptr, &pidFd, nullptr, nullptr));
}

Reply makeChild(Spawn& spawn, int& pidFd, int& reportRead) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {errno, -1};
    const pid_t child = cloneAsSibling(pidFd);
    if (child == 0) becomeProgram(spawn, report[1]);
    const int error = errno;
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return {error, -1};
    }
    reportRead = report[0];
    return {0, child};
}

Reply serveOne(int memory, Spawn& spawn, int& pidFd, int& reportRead) {
    void* mapped = ::mmap(nullptr, spawn.header.payloadSize, PROT_READ, MAP_PRIVATE, memory, 0);
    if (mapped == MAP_FAILED) return {errno, -1};
    Reply reply{EINVAL, -1};
    if (readTexts(static_cast<const char*>(mapped), spawn.header.payloadSize, spawn)) reply = makeChild(spawn, pidFd, reportRead);
    ::munmap(mapped, spawn.header.payloadSize);
    return reply;
}

[[noreturn]] void serve(int channel) {
    Spawn spawn;
    for (;;) {
        int fds[maxPassed];
        int count = 0;
        bool truncated = false;
        const ssize_t got = receiveWith(channel, &spawn.header, sizeof spawn.header, fds, count, truncated);
        // The host has gone (its end closes with it, or at its exec).
        if (got == 0) ::_exit(0);
        Reply reply{EINVAL, -1};
        int pidFd = -1, reportRead = -1;
        if (got == sizeof spawn.header && count >= 1 && !truncated) {
            int next = 1;
            for (int slot = 0; slot < 3; ++slot)
                spawn.standard[slot] = (spawn.header.givenStandard & (1U << slot)) != 0 && next < count ? fds[next++] : -1;
            spawn.argv.clear();
            spawn.environment.clear();
            if (next == count && spawn.header.payloadSize > 0) reply = serveOne(fds[0], spawn, pidFd, reportRead);
        } else if (got < 0) {
            reply.error = errno;
        }
        for (int i = 0; i < count; ++i) ::close(fds[i]);
        const int passed[2] = {pidFd, reportRead};
        sendWith(channel, &reply, sizeof reply, passed, reply.error == 0 ? 2 : 0);
        if (pidFd >= 0) ::close(pidFd);
        if (reportRead >= 0) ::close(reportRead);
    }
}

// The forked spawner's first steps: it keeps its end of the channel and nothing else, lives as
// long as the host and no longer, and leaves the terminal's signals to the host.
[[noreturn]] void runSpawner(int channel, pid_t host) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != host) ::_exit(0);
    if (channel > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(channel - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(channel + 1), ~0U, 0U);
    for (const int number : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) ::signal(number, SIG_IGN);
    ::prctl(PR_SET_NAME, "tamzil-spawner");
    // _exit alone ends it: as a copy of the host it holds the host's heap, which no leak check
    // should take for its own.
    serve(channel);
}

std::system_error spawnerGone(int error) {
    return std::system_error(error, std::generic_category(), "the child spawner has ended");
}

// Once a process: from then on every start fails with the same error.
void sayGone(HostSide& side, int error) {
    if (side.ended.exchange(true)) return;
    const std::system_error gone = spawnerGone(error);
    JournaldSystemLog().makeHandle("app.tamzil.Tamzil-Host", "process")->write(SystemLogType::error, gone.what());
}

// The memory file with the request's texts, each ended by a NUL.
int writePayload(const ChildSpawner::Request& request, RequestHeader& header) {
    std::string payload;
    const auto add = [&](const std::string& text) {
        payload.append(text);
        payload.push_back('\0');
    };
    add(request.program);
    add(request.directory);
    for (const auto& argument : request.argv) add(argument);
    for (const auto& entry : request.environment) add(entry);
    if (payload.size() > UINT32_MAX) throw std::system_error(E2BIG, std::generic_category(), "spawn");
    header.payloadSize = static_cast<std::uint32_t>(payload.size());
    const int memory = ::memfd_create("tamzil-spawn", MFD_CLOEXEC);
    if (memory < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
    for (std::size_t at = 0; at < payload.size();) {
        const ssize_t written = ::write(memory, payload.data() + at, payload.size() - at);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int error = errno;
            ::close(memory);
            throw std::system_error(error, std::generic_category(), "spawn");
        }
        at += static_cast<std::size_t>(written);
    }
    return memory;
}

// One round trip: the spawner answers without waiting on any disk or child.
Reply exchange(HostSide& side, const RequestHeader& header, const int* fds, int count, int* received, int& receivedCount) {
    std::lock_guard guard(side.exchange);
    if (side.ended.load() || side.channel < 0) throw spawnerGone(ESRCH);
    if (!sendWith(side.channel, &header, sizeof header, fds, count)) {
        const int error = errno == 0 ? EPIPE : errno;
        sayGone(side, error);
        throw spawnerGone(error);
    }
    Reply reply;
    bool truncated = false;
    const ssize_t got = receiveWith(side.channel, &reply, sizeof reply, received, receivedCount, truncated);
    if (got != sizeof reply) {
        for (int i = 0; i < receivedCount; ++i) ::close(received[i]);
        receivedCount = 0;
        const int error = got == 0 ? ESRCH : errno;
        sayGone(side, error);
        throw spawnerGone(error);
    }
    // The host's table is full: the child exists, but not its pidfd and report here. It is this
    // process's own child, so its pid is still its own until it is reaped: ended at once.
    if (truncated && reply.error == 0 && reply.pid > 0) {
        ::kill(reply.pid, SIGKILL);
        while (::waitpid(reply.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(EMFILE, std::generic_category(), "spawn");
    }
    return reply;
}

}  // namespace

void ChildSpawner::start() {
    auto& side = hostSide();
    std::lock_guard guard(side.exchange);
    if (side.spawner.load() > 0) return;
    // Ended before (the tamzil-host program ends its own before it becomes the windowed one).
    if (side.channel >= 0) ::close(std::exchange(side.channel, -1));
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    const pid_t host = ::getpid();
    const pid_t spawner = ::fork();
    if (spawner == 0) runSpawner(ends[1], host);
    ::close(ends[1]);
    if (spawner < 0) {
        ::close(ends[0]);
        return;
    }
    side.channel = ends[0];
    side.spawner = spawner;
    side.owner = host;
    side.ended = false;
    side.endAsked = false;
}

void ChildSpawner::end() {
    auto& side = hostSide();
    // Without the lock: the quit's watchdog ends it whatever another thread is doing. A start
    // under way meets the end of the channel and fails, unlogged, as every later one does.
    if (side.endAsked.exchange(true) || side.owner != ::getpid()) return;
    side.ended = true;
    const pid_t spawner = side.spawner.load();
    ::shutdown(side.channel, SHUT_RDWR);
    // It leaves at the end of its channel, holding no file whose close could wait; reaped, its
    // pid is no longer its own.
    if (spawner > 0)
        while (::waitpid(spawner, nullptr, 0) < 0 && errno == EINTR) {
        }
    side.spawner = -1;
}

pid_t ChildSpawner::pid() {
    auto& side = hostSide();
    return side.owner != ::getpid() ? -1 : side.spawner.load();
}

ChildSpawner::Child ChildSpawner::spawn(const Request& request) {
    auto& side = hostSide();
    if (side.owner != ::getpid()) throw spawnerGone(ESRCH);
    RequestHeader header;
    if (request.newProcessGroup) header.flags |= newProcessGroupFlag;
    if (request.newSession) header.flags |= newSessionFlag;
    if (request.directoryMayFail) header.flags |= directoryMayFailFlag;
    header.argumentCount = static_cast<std::uint32_t>(request.argv.size());
    header.environmentCount = static_cast<std::uint32_t>(request.environment.size());
    const int memory = writePayload(request, header);
    int fds[maxPassed] = {memory};
    int count = 1;
    for (int slot = 0; slot < 3; ++slot)
        if (request.standard[static_cast<std::size_t>(slot)] >= 0) {
            header.givenStandard |= 1U << slot;
            fds[count++] = request.standard[static_cast<std::size_t>(slot)];
        }
    int received[maxPassed];
    int receivedCount = 0;
    Reply reply;
    try {
        reply = exchange(side, header, fds, count, received, receivedCount);
    } catch (...) {
        ::close(memory);
        throw;
    }
    ::close(memory);
    if (reply.error != 0 || receivedCount != 2) {
        for (int i = 0; i < receivedCount; ++i) ::close(received[i]);
        throw std::system_error(reply.error != 0 ? reply.error : EPROTO, std::generic_category(), "spawn");
    }
    return {reply.pid, received[0], received[1]};
}

}  // namespace tamzil::platform
