// LoopStallWatch: the loop threads' pass counts, the kernel's word on where each is, the line for a stall.
#include "Tamzil_Host/HostServices/LoopStallWatch.hpp"

#include "Platform/Files/DiskCallRestriction.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

namespace tamzil::host {

namespace {

// What a call's arguments name: a path at the first or second argument, or a descriptor at the first.
enum class Names { nothing, pathFirst, pathSecond, descriptor };

struct KnownCall {
    long number;
    const char* name;
    Names names;
};

constexpr std::array knownCalls{
    KnownCall{SYS_read, "read", Names::descriptor},
    KnownCall{SYS_write, "write", Names::descriptor},
    KnownCall{SYS_open, "open", Names::pathFirst},
    KnownCall{SYS_close, "close", Names::descriptor},
    KnownCall{SYS_stat, "stat", Names::pathFirst},
    KnownCall{SYS_fstat, "fstat", Names::descriptor},
    KnownCall{SYS_lstat, "lstat", Names::pathFirst},
    KnownCall{SYS_poll, "poll", Names::nothing},
    KnownCall{SYS_lseek, "lseek", Names::descriptor},
    KnownCall{SYS_ioctl, "ioctl", Names::descriptor},
    KnownCall{SYS_pread64, "pread64", Names::descriptor},
    KnownCall{SYS_pwrite64, "pwrite64", Names::descriptor},
    KnownCall{SYS_readv, "readv", Names::descriptor},
    KnownCall{SYS_writev, "writev", Names::descriptor},
    KnownCall{SYS_access, "access", Names::pathFirst},
    KnownCall{SYS_nanosleep, "nanosleep", Names::nothing},
    KnownCall{SYS_connect, "connect", Names::descriptor},
    KnownCall{SYS_sendmsg, "sendmsg", Names::descriptor},
    KnownCall{SYS_recvmsg, "recvmsg", Names::descriptor},
    KnownCall{SYS_wait4, "wait4", Names::nothing},
    KnownCall{SYS_fcntl, "fcntl", Names::descriptor},
    KnownCall{SYS_flock, "flock", Names::descriptor},
    KnownCall{SYS_fsync, "fsync", Names::descriptor},
    KnownCall{SYS_fdatasync, "fdatasync", Names::descriptor},
    KnownCall{SYS_truncate, "truncate", Names::pathFirst},
    KnownCall{SYS_ftruncate, "ftruncate", Names::descriptor},
    KnownCall{SYS_getdents64, "getdents64", Names::descriptor},
    KnownCall{SYS_rename, "rename", Names::pathFirst},
    KnownCall{SYS_mkdir, "mkdir", Names::pathFirst},
    KnownCall{SYS_rmdir, "rmdir", Names::pathFirst},
    KnownCall{SYS_unlink, "unlink", Names::pathFirst},
    KnownCall{SYS_readlink, "readlink", Names::pathFirst},
    KnownCall{SYS_chmod, "chmod", Names::pathFirst},
    KnownCall{SYS_futex, "futex", Names::nothing},
    KnownCall{SYS_clock_nanosleep, "clock_nanosleep", Names::nothing},
    KnownCall{SYS_epoll_wait, "epoll_wait", Names::nothing},
    KnownCall{SYS_waitid, "waitid", Names::nothing},
    KnownCall{SYS_openat, "openat", Names::pathSecond},
    KnownCall{SYS_mkdirat, "mkdirat", Names::pathSecond},
    KnownCall{SYS_newfstatat, "newfstatat", Names::pathSecond},
    KnownCall{SYS_unlinkat, "unlinkat", Names::pathSecond},
    KnownCall{SYS_renameat, "renameat", Names::pathSecond},
    KnownCall{SYS_readlinkat, "readlinkat", Names::pathSecond},
    KnownCall{SYS_faccessat, "faccessat", Names::pathSecond},
    KnownCall{SYS_ppoll, "ppoll", Names::nothing},
    KnownCall{SYS_epoll_pwait, "epoll_pwait", Names::nothing},
    KnownCall{SYS_fallocate, "fallocate", Names::descriptor},
    KnownCall{SYS_renameat2, "renameat2", Names::pathSecond},
    KnownCall{SYS_statx, "statx", Names::pathSecond},
    KnownCall{SYS_openat2, "openat2", Names::pathSecond},
    KnownCall{SYS_faccessat2, "faccessat2", Names::pathSecond},
    KnownCall{SYS_epoll_pwait2, "epoll_pwait2", Names::nothing},
};

// The line of /proc/self/task/<tid>/syscall: "running", or the call's number (-1 for none)
// followed by its six arguments, the stack pointer and the program counter, in hex.
struct KernelLine {
    bool inCall = false;
    long number = -1;
    std::array<unsigned long, 6> arguments{};
};

std::optional<KernelLine> kernelLineOf(long thread) {
    char file[64];
    std::snprintf(file, sizeof file, "/proc/self/task/%ld/syscall", thread);
    std::FILE* stream = std::fopen(file, "re");
    if (stream == nullptr) return std::nullopt;
    char text[256] = "";
    const bool read = std::fgets(text, sizeof text, stream) != nullptr;
    std::fclose(stream);
    if (!read) return std::nullopt;
    KernelLine line;
    std::istringstream fields(text);
    std::string number;
    fields >> number;
    if (number == "running" || number == "-1" || number.empty()) return line;
    line.inCall = true;
    line.number = std::stol(number);
    for (auto& argument : line.arguments) fields >> std::hex >> argument;
    return line;
}

// A text in this process's memory, read without trusting the pointer.
std::string textAt(unsigned long address) {
    std::string text;
    while (text.size() < PATH_MAX) {
        char piece[256];
        const unsigned long toPageEnd = 4096 - (address % 4096);
        const std::size_t size = std::min<std::size_t>(sizeof piece, toPageEnd);
        iovec local{piece, size};
        iovec remote{reinterpret_cast<void*>(address), size};
        const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (got <= 0) break;
        const std::string_view read(piece, static_cast<std::size_t>(got));
        const auto end = read.find('\0');
        text.append(read.substr(0, end));
        if (end != std::string_view::npos) break;
        address += static_cast<unsigned long>(got);
    }
    return text;
}

std::string descriptorPath(long descriptor) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%ld", descriptor);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// A path relative to a folder descriptor is said under the folder's own path.
std::string pathAt(long folder, const std::string& path) {
    if (path.empty() || path.front() == '/' || static_cast<int>(folder) == AT_FDCWD) return path;
    const std::string folderPath = descriptorPath(static_cast<int>(folder));
    return folderPath.empty() ? path : folderPath + "/" + path;
}

// The loop's own waits: the reactor's epoll, and a thread parked on the loop's condition (a
// condition variable's wait is a bitset wait; a lock's is a plain one).
bool waitsInLoop(const KernelLine& line) {
    if (line.number == SYS_epoll_wait || line.number == SYS_epoll_pwait || line.number == SYS_epoll_pwait2) return true;
    if (line.number != SYS_futex) return false;
    const auto operation = line.arguments[1] & ~static_cast<unsigned long>(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
    return operation == FUTEX_WAIT_BITSET;
}

}  // namespace

LoopStallWatch::LoopStallWatch(Report report) : report_(std::move(report)) {}

LoopStallWatch::~LoopStallWatch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void LoopStallWatch::run(boost::asio::io_context& loop, const char* role) {
    platform::DiskCallRestriction::markThisThread(role);
    std::list<Watched>::iterator watched;
    {
        std::lock_guard lock(mutex_);
        watched = watched_.emplace(watched_.end());
        watched->thread = static_cast<long>(::gettid());
        watched->role = role;
    }
    try {
        while (loop.run_one() != 0) watched->passes.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
        std::lock_guard lock(mutex_);
        watched_.erase(watched);
        throw;
    }
    std::lock_guard lock(mutex_);
    watched_.erase(watched);
}

void LoopStallWatch::start() {
    thread_ = std::thread([this] { lookUntilStopped(); });
}

void LoopStallWatch::lookUntilStopped() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, lookInterval, [this] { return stopping_; })) {
        lock.unlock();
        look(std::chrono::steady_clock::now());
        lock.lock();
    }
}

void LoopStallWatch::look(std::chrono::steady_clock::time_point now) {
    std::vector<Stall> stalls;
    {
        std::lock_guard lock(mutex_);
        for (Watched& watched : watched_) {
            const bool wasTold = watched.told;
            lookAt(watched, now);
            if (watched.told && !wasTold) stalls.push_back(Stall{watched.role, watched.thread, callOf(watched.thread)});
        }
    }
    for (const Stall& stall : stalls) report_(stall);
}

void LoopStallWatch::lookAt(Watched& watched, std::chrono::steady_clock::time_point now) {
    const std::uint64_t passes = watched.passes.load(std::memory_order_relaxed);
    if (passes != watched.seenPasses) {
        // Back at least once since the last look: whatever it runs now began after that look.
        watched.seenPasses = passes;
        watched.outOfLoopSince.reset();
        watched.told = false;
        return;
    }
    const std::optional<KernelLine> line = kernelLineOf(watched.thread);
    if (line && line->inCall && waitsInLoop(*line)) {
        watched.outOfLoopSince.reset();
        watched.told = false;
        return;
    }
    if (!watched.outOfLoopSince) {
        watched.outOfLoopSince = now;
        return;
    }
    if (now - *watched.outOfLoopSince >= stallBound) watched.told = true;
}

LoopStallWatch::ThreadCall LoopStallWatch::callOf(long thread) {
    ThreadCall call;
    const std::optional<KernelLine> line = kernelLineOf(thread);
    if (!line) return ThreadCall{"unknown", "", false};
    if (!line->inCall) return ThreadCall{"running", "", false};
    call.waitsInLoop = waitsInLoop(*line);
    call.name = "syscall " + std::to_string(line->number);
    for (const KnownCall& known : knownCalls) {
        if (known.number != line->number) continue;
        call.name = known.name;
        const auto& arguments = line->arguments;
        switch (known.names) {
            case Names::nothing: break;
            case Names::pathFirst: call.path = textAt(arguments[0]); break;
            case Names::pathSecond: call.path = pathAt(static_cast<long>(arguments[0]), textAt(arguments[1])); break;
            case Names::descriptor: call.path = descriptorPath(static_cast<long>(arguments[0])); break;
        }
        break;
    }
    return call;
}

void LoopStallWatch::logStall(const Stall& stall) {
    LogMetadata metadata = LogMetadata::object();
    metadata["thread"] = stall.role;
    metadata["tid"] = stall.thread;
    metadata["call"] = stall.call.name;
    if (!stall.call.path.empty()) metadata["path"] = stall.call.path;
    RemoteLogger::shared().log("warning", "loop", "loop thread not back in its loop within 1 s", metadata);
}

}  // namespace tamzil::host
