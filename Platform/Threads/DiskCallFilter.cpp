// DiskCallFilter: the seccomp-bpf program, the SIGSYS handler that tells and then carries out a trapped call, and its syscall door.
#include "Platform/Threads/DiskCallFilter.hpp"

#include "Platform/Files/DiskCallRestriction.hpp"
#include "Platform/Threads/UnfilteredThreads.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#if !defined(__x86_64__)
#error "the disk call filter knows the x86-64 system call table only"
#endif

// The one system call instruction the filter lets through: the handler carries out a trapped
// call here, and the filter knows it by the address that follows it.
extern "C" long tamzil_filter_syscall(long number, long a, long b, long c, long d, long e, long f);
extern "C" const char tamzil_filter_syscall_return[];
asm(R"(
    .text
    .globl tamzil_filter_syscall
    .type tamzil_filter_syscall, @function
tamzil_filter_syscall:
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %r9, %r8
    movq 8(%rsp), %r9
    syscall
    .globl tamzil_filter_syscall_return
tamzil_filter_syscall_return:
    ret
    .size tamzil_filter_syscall, .-tamzil_filter_syscall
    .section .note.GNU-stack,"",@progbits
    .text
)");

namespace tamzil::platform {

namespace {

// Where a call's path is among its arguments.
enum class Names { path0, path1OfFolder0, path2OfFolder1, descriptor0, pathOrDescriptor0and1, path1 };

struct TrappedCall {
    long number;
    const char* name;
    Names names;
};

constexpr TrappedCall trappedCalls[] = {
    {SYS_open, "open", Names::path0},
    {SYS_openat, "openat", Names::path1OfFolder0},
    {SYS_openat2, "openat2", Names::path1OfFolder0},
    {SYS_creat, "creat", Names::path0},
    {SYS_open_by_handle_at, "open_by_handle_at", Names::descriptor0},
    {SYS_name_to_handle_at, "name_to_handle_at", Names::path1OfFolder0},
    {SYS_stat, "stat", Names::path0},
    {SYS_lstat, "lstat", Names::path0},
    {SYS_newfstatat, "newfstatat", Names::pathOrDescriptor0and1},
    {SYS_statx, "statx", Names::pathOrDescriptor0and1},
    {SYS_access, "access", Names::path0},
    {SYS_faccessat, "faccessat", Names::path1OfFolder0},
    {SYS_faccessat2, "faccessat2", Names::path1OfFolder0},
    {SYS_readlink, "readlink", Names::path0},
    {SYS_readlinkat, "readlinkat", Names::path1OfFolder0},
    {SYS_mkdir, "mkdir", Names::path0},
    {SYS_mkdirat, "mkdirat", Names::path1OfFolder0},
    {SYS_mknod, "mknod", Names::path0},
    {SYS_mknodat, "mknodat", Names::path1OfFolder0},
    {SYS_unlink, "unlink", Names::path0},
    {SYS_unlinkat, "unlinkat", Names::path1OfFolder0},
    {SYS_rmdir, "rmdir", Names::path0},
    {SYS_rename, "rename", Names::path0},
    {SYS_renameat, "renameat", Names::path1OfFolder0},
    {SYS_renameat2, "renameat2", Names::path1OfFolder0},
    {SYS_link, "link", Names::path0},
    {SYS_linkat, "linkat", Names::path1OfFolder0},
    {SYS_symlink, "symlink", Names::path1},
    {SYS_symlinkat, "symlinkat", Names::path2OfFolder1},
    {SYS_chmod, "chmod", Names::path0},
    {SYS_fchmod, "fchmod", Names::descriptor0},
    {SYS_fchmodat, "fchmodat", Names::path1OfFolder0},
    {SYS_chown, "chown", Names::path0},
    {SYS_lchown, "lchown", Names::path0},
    {SYS_fchown, "fchown", Names::descriptor0},
    {SYS_fchownat, "fchownat", Names::path1OfFolder0},
    {SYS_utime, "utime", Names::path0},
    {SYS_utimes, "utimes", Names::path0},
    {SYS_futimesat, "futimesat", Names::path1OfFolder0},
    {SYS_utimensat, "utimensat", Names::pathOrDescriptor0and1},
    {SYS_truncate, "truncate", Names::path0},
    {SYS_ftruncate, "ftruncate", Names::descriptor0},
    {SYS_statfs, "statfs", Names::path0},
    {SYS_fstatfs, "fstatfs", Names::descriptor0},
    {SYS_setxattr, "setxattr", Names::path0},
    {SYS_lsetxattr, "lsetxattr", Names::path0},
    {SYS_fsetxattr, "fsetxattr", Names::descriptor0},
    {SYS_getxattr, "getxattr", Names::path0},
    {SYS_lgetxattr, "lgetxattr", Names::path0},
    {SYS_fgetxattr, "fgetxattr", Names::descriptor0},
    {SYS_listxattr, "listxattr", Names::path0},
    {SYS_llistxattr, "llistxattr", Names::path0},
    {SYS_flistxattr, "flistxattr", Names::descriptor0},
    {SYS_removexattr, "removexattr", Names::path0},
    {SYS_lremovexattr, "lremovexattr", Names::path0},
    {SYS_fremovexattr, "fremovexattr", Names::descriptor0},
    {SYS_inotify_add_watch, "inotify_add_watch", Names::path1},
    {SYS_chdir, "chdir", Names::path0},
    {SYS_fchdir, "fchdir", Names::descriptor0},
    {SYS_chroot, "chroot", Names::path0},
    {SYS_execve, "execve", Names::path0},
    {SYS_execveat, "execveat", Names::path1OfFolder0},
    {SYS_getdents, "getdents", Names::descriptor0},
    {SYS_getdents64, "getdents64", Names::descriptor0},
    {SYS_fsync, "fsync", Names::descriptor0},
    {SYS_fdatasync, "fdatasync", Names::descriptor0},
    {SYS_syncfs, "syncfs", Names::descriptor0},
    {SYS_sync_file_range, "sync_file_range", Names::descriptor0},
    {SYS_fallocate, "fallocate", Names::descriptor0},
    {SYS_copy_file_range, "copy_file_range", Names::descriptor0},
};

std::atomic<DiskCallFilter::Reporter> reporterOfProcess{nullptr};
std::atomic<long> filteringProcess{0};
std::vector<sock_filter>* program = nullptr;

// Set while this thread's handler tells a finding: what the reporter does is carried out unchecked.
constinit thread_local bool telling = false;
constinit thread_local char shownPath[PATH_MAX + 1] = "";

long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    return tamzil_filter_syscall(number, a, b, c, d, e, f);
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Kernel views, character devices and memory files, which wait on no disk.
bool asksNoDisk(const char* path) {
    if (startsWith(path, "/proc/") || startsWith(path, "/sys/") || startsWith(path, "/dev/pts/") ||
        startsWith(path, "/memfd:") || startsWith(path, "anon_inode:") || startsWith(path, "pipe:") ||
        startsWith(path, "socket:"))
        return true;
    for (const char* device : {"/proc", "/sys", "/dev/null", "/dev/zero", "/dev/ptmx", "/dev/tty", "/dev/urandom",
                               "/dev/random", "/dev/full"})
        if (std::strcmp(path, device) == 0) return true;
    return false;
}

// The path a descriptor stands for, when it is a file or a folder (not a socket, pipe or event
// counter); false otherwise.
bool describeDescriptor(long fd, char* into, std::size_t room) {
    if (fd == AT_FDCWD) {
        const long length = raw(SYS_getcwd, reinterpret_cast<long>(into), static_cast<long>(room));
        return length > 0;
    }
    struct stat facts {};
    if (raw(SYS_fstat, fd, reinterpret_cast<long>(&facts)) != 0) return false;
    if (!S_ISREG(facts.st_mode) && !S_ISDIR(facts.st_mode)) return false;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
    const long length = raw(SYS_readlinkat, AT_FDCWD, reinterpret_cast<long>(link), reinterpret_cast<long>(into),
                            static_cast<long>(room - 1));
    if (length <= 0) return false;
    into[length] = '\0';
    return true;
}

void append(char* into, std::size_t room, const char* text) {
    const std::size_t used = std::strlen(into);
    if (used + 1 >= room) return;
    std::strncat(into, text, room - used - 1);
}

// The path of `path` seen from folder `folder` (AT_FDCWD: the working folder's, for relative ones).
bool describePathAt(long folder, const char* path, char* into, std::size_t room) {
    if (path == nullptr) return false;
    if (path[0] == '/') {
        std::strncpy(into, path, room - 1);
        into[room - 1] = '\0';
        return true;
    }
    if (!describeDescriptor(folder, into, room)) return false;
    if (path[0] == '\0') return true;
    append(into, room, "/");
    append(into, room, path);
    return true;
}

// The path the trapped call names, in `shownPath`; false when it names nothing on a disk.
bool describe(const TrappedCall& call, const long* arguments) {
    shownPath[0] = '\0';
    const auto text = [&](int index) { return reinterpret_cast<const char*>(arguments[index]); };
    bool found = false;
    switch (call.names) {
        case Names::path0: found = describePathAt(AT_FDCWD, text(0), shownPath, sizeof shownPath); break;
        case Names::path1: found = describePathAt(AT_FDCWD, text(1), shownPath, sizeof shownPath); break;
        case Names::path1OfFolder0: found = describePathAt(arguments[0], text(1), shownPath, sizeof shownPath); break;
        case Names::path2OfFolder1: found = describePathAt(arguments[1], text(2), shownPath, sizeof shownPath); break;
        case Names::descriptor0: found = describeDescriptor(arguments[0], shownPath, sizeof shownPath); break;
        case Names::pathOrDescriptor0and1:
            // fstat and futimens come as these with an empty path (or none): the descriptor is what they name.
            if (text(1) == nullptr || text(1)[0] == '\0')
                found = describeDescriptor(arguments[0], shownPath, sizeof shownPath);
            else
                found = describePathAt(arguments[0], text(1), shownPath, sizeof shownPath);
            break;
    }
    return found && !asksNoDisk(shownPath);
}

// The name resolver's configuration, which glibc's getaddrinfo reads on the thread Asio's resolver
// starts from a loop: a named exception for such started threads, never for a marked loop itself.
bool isResolverConfiguration(const char* path) {
    for (const char* file : {"/etc/nsswitch.conf", "/etc/resolv.conf", "/etc/hosts", "/etc/host.conf", "/etc/gai.conf",
                             "/etc/services", "/etc/protocols"})
        if (std::strcmp(path, file) == 0) return true;
    return false;
}

const TrappedCall* trappedCall(long number) {
    for (const auto& call : trappedCalls)
        if (call.number == number) return &call;
    return nullptr;
}

// The frames from the trapped call's own on: past the handler's and the kernel's signal frame,
// found by the address of the system call instruction that trapped.
int firstFrameOfCall(void* const* frames, int count, const void* callAddress) {
    const auto call = reinterpret_cast<std::uintptr_t>(callAddress);
    for (int i = 0; i < count; ++i) {
        const auto frame = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (frame >= call && frame <= call + 16) return i;
    }
    return 0;
}

void tell(const TrappedCall& call, const long* arguments, const void* callAddress) {
    const DiskCallFilter::Reporter reporter = reporterOfProcess.load(std::memory_order_acquire);
    // A child forked from a filtered thread keeps the filter until its exec, but tells nothing.
    if (reporter == nullptr || raw(SYS_getpid) != filteringProcess.load(std::memory_order_relaxed)) return;
    if (DiskCallRestriction::allowanceOpen() || !describe(call, arguments)) return;
    const char* role = DiskCallRestriction::markedRole();
    if (role == nullptr && isResolverConfiguration(shownPath)) return;
    void* frames[64];
    const int frameCount = ::backtrace(frames, 64);
    const int first = firstFrameOfCall(frames, frameCount, callAddress);
    reporter({call.name, shownPath, role == nullptr ? "a thread started by one that calls share" : role,
              raw(SYS_gettid), frames + first, frameCount - first});
}

void onTrappedCall(int, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const long number = info->si_syscall;
    const long arguments[6] = {registers[REG_RDI], registers[REG_RSI], registers[REG_RDX],
                               registers[REG_R10], registers[REG_R8],  registers[REG_R9]};
    if (!telling) {
        if (const TrappedCall* call = trappedCall(number)) {
            telling = true;
            tell(*call, arguments, info->si_call_addr);
            telling = false;
        }
    }
    registers[REG_RAX] = raw(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
    errno = savedErrno;
}

// The filter: calls outside the list pass; a listed call passes only from the handler's door.
std::vector<sock_filter> buildProgram() {
    const auto door = reinterpret_cast<unsigned long>(tamzil_filter_syscall_return);
    const auto doorLow = static_cast<unsigned>(door & 0xffffffffUL);
    const auto doorHigh = static_cast<unsigned>(door >> 32);
    constexpr std::size_t listed = std::size(trappedCalls);
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (std::size_t i = 0; i < listed; ++i) {
        // On a match, jump past the rest of the list and its closing ALLOW to the door's check.
        const auto ahead = static_cast<unsigned char>(listed - i);
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(trappedCalls[i].number), ahead, 0));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, doorLow, 0, 2));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer) + 4));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, doorHigh, 1, 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return code;
}

}  // namespace

void DiskCallFilter::enable(Reporter reporter) {
    static_assert(std::size(trappedCalls) < 250, "the list's jumps must fit in a byte");
    // The unwinder loads its library at its first use: here, not inside a handler.
    void* warm[4];
    (void)::backtrace(warm, 4);
    program = new std::vector<sock_filter>(buildProgram());
    struct sigaction action {};
    action.sa_sigaction = onTrappedCall;
    // Nested traps (the reporter's own disk calls) reach the handler again and are carried out.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGSYS, &action, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "sigaction(SIGSYS)");
    filteringProcess.store(::getpid(), std::memory_order_relaxed);
    reporterOfProcess.store(reporter, std::memory_order_release);
    UnfilteredThreads::startStarter();
}

bool DiskCallFilter::enabled() noexcept { return reporterOfProcess.load(std::memory_order_acquire) != nullptr; }

void DiskCallFilter::applyToThisThread() {
    if (!enabled() || appliesToThisThread()) return;
    sock_fprog filter{static_cast<unsigned short>(program->size()), program->data()};
    // Binds this thread alone: no privilege is gained through an exec of its (there is none).
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "prctl(PR_SET_NO_NEW_PRIVS)");
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
        throw std::system_error(errno, std::generic_category(), "seccomp");
}

bool DiskCallFilter::appliesToThisThread() noexcept { return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2; }

bool DiskCallFilter::askedByEnvironment() {
    const char* value = std::getenv(environmentSwitch);
    return value != nullptr && std::string_view(value) == "log";
}

}  // namespace tamzil::platform
