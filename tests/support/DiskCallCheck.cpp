// The test programs' check that no disk call runs on a thread marked without the kernel's filter.
//
// Threads under the disk call filter (Platform/Threads/DiskCallFilter) are checked by the kernel;
// this sees the few marked without it (a test's own thread while it runs the services under test).
//
// Each function here is defined in the test program itself, so it stands in front of the C
// library's for every caller in the process: the project's code, libstdc++'s std::filesystem
// and file streams, SQLite's unix file layer, ICU. It tells the reporter when the calling
// thread is marked, then hands the call on unchanged to the next definition: the sanitizer's
// interceptor where the build has one, else the C library's. Not seen: calls the C library
// makes inside itself (getaddrinfo's reads of /etc), the loader's, and raw syscall()s.
#undef _FORTIFY_SOURCE
#include "tests/support/DiskCallCheck.hpp"

#include "Platform/Files/DiskCallRestriction.hpp"
#include "Platform/Threads/DiskCallFilter.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

namespace tamzil::testing {

namespace {

std::atomic<DiskCallReporter> reporterOfProcess{nullptr};
std::atomic<long> reportingProcess{0};
// Set while the reporter runs on this thread: what it does itself is not checked.
constinit thread_local bool reporting = false;

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Kernel views and character devices, which wait on no disk.
bool asksNoDisk(const char* path) {
    if (startsWith(path, "/proc/") || startsWith(path, "/sys/") || startsWith(path, "/dev/pts/") ||
        startsWith(path, "/memfd:"))
        return true;
    for (const char* device : {"/proc", "/sys", "/dev/null", "/dev/zero", "/dev/ptmx", "/dev/tty", "/dev/urandom",
                               "/dev/random"})
        if (std::strcmp(path, device) == 0) return true;
    return false;
}

// The reporter, when this thread is marked and this is the process that installed it: a child
// between its fork (or vfork) and its exec shares the thread's mark but reports nothing.
DiskCallReporter reporterForThisCall(const char*& role) {
    role = platform::DiskCallRestriction::restrictedRole();
    if (role == nullptr || reporting) return nullptr;
    // The kernel's filter sees this thread's calls already, the library's own included.
    if (platform::DiskCallFilter::appliesToThisThread()) return nullptr;
    const DiskCallReporter reporter = reporterOfProcess.load(std::memory_order_acquire);
    if (reporter == nullptr || ::syscall(SYS_getpid) != reportingProcess.load(std::memory_order_relaxed))
        return nullptr;
    return reporter;
}

void tell(DiskCallReporter reporter, const char* call, const char* path, const char* role) {
    const int savedErrno = errno;
    reporting = true;
    reporter(call, path, role);
    reporting = false;
    errno = savedErrno;
}

void checkPath(const char* call, const char* path) {
    const char* role = nullptr;
    const DiskCallReporter reporter = reporterForThisCall(role);
    if (reporter == nullptr) return;
    const char* named = path == nullptr ? "" : path;
    if (asksNoDisk(named)) return;
    tell(reporter, call, named, role);
}

// A descriptor counts when it is a file or a folder, not a socket, pipe or event counter.
void checkDescriptor(const char* call, int fd) {
    const char* role = nullptr;
    const DiskCallReporter reporter = reporterForThisCall(role);
    if (reporter == nullptr) return;
    const int savedErrno = errno;
    struct stat facts {};
    const bool onDisk = ::fstat(fd, &facts) == 0 && (S_ISREG(facts.st_mode) || S_ISDIR(facts.st_mode));
    char link[32];
    char path[PATH_MAX] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const long length = onDisk ? ::syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1) : -1;
    if (length > 0) path[length] = '\0';
    errno = savedErrno;
    if (!onDisk || asksNoDisk(path)) return;
    tell(reporter, call, path, role);
}

void checkPathAt(const char* call, int folder, const char* path) {
    if (path != nullptr && path[0] != '/' && folder != AT_FDCWD) {
        const char* role = nullptr;
        if (reporterForThisCall(role) == nullptr) return;
        checkDescriptor(call, folder);
        return;
    }
    checkPath(call, path);
}

template <typename Function>
Function nextDefinition(Function sanitizers, const char* name) {
    if (sanitizers != nullptr) return sanitizers;
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

mode_t modeArgument(int flags, va_list arguments) {
    if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return 0;
    return va_arg(arguments, mode_t);
}

}  // namespace

void reportDiskCallsTo(DiskCallReporter reporter) {
    reportingProcess.store(::syscall(SYS_getpid), std::memory_order_relaxed);
    reporterOfProcess.store(reporter, std::memory_order_release);
}

}  // namespace tamzil::testing

using tamzil::testing::checkDescriptor;
using tamzil::testing::checkPath;
using tamzil::testing::checkPathAt;
using tamzil::testing::modeArgument;
using tamzil::testing::nextDefinition;

// The sanitizers' interceptors of the same calls, where the build has them (absent: null).
#define TAMZIL_SANITIZER_INTERCEPTOR(name) \
    extern "C" __attribute__((weak)) decltype(::name) __interceptor_##name;
#define TAMZIL_NEXT(name) \
    static const auto next = nextDefinition<decltype(&::name)>(&__interceptor_##name, #name)

TAMZIL_SANITIZER_INTERCEPTOR(open)
TAMZIL_SANITIZER_INTERCEPTOR(open64)
TAMZIL_SANITIZER_INTERCEPTOR(openat)
TAMZIL_SANITIZER_INTERCEPTOR(openat64)
TAMZIL_SANITIZER_INTERCEPTOR(fopen)
TAMZIL_SANITIZER_INTERCEPTOR(fopen64)
TAMZIL_SANITIZER_INTERCEPTOR(stat)
TAMZIL_SANITIZER_INTERCEPTOR(stat64)
TAMZIL_SANITIZER_INTERCEPTOR(lstat)
TAMZIL_SANITIZER_INTERCEPTOR(lstat64)
TAMZIL_SANITIZER_INTERCEPTOR(fstatat)
TAMZIL_SANITIZER_INTERCEPTOR(fstatat64)
TAMZIL_SANITIZER_INTERCEPTOR(statx)
TAMZIL_SANITIZER_INTERCEPTOR(access)
TAMZIL_SANITIZER_INTERCEPTOR(faccessat)
TAMZIL_SANITIZER_INTERCEPTOR(opendir)
TAMZIL_SANITIZER_INTERCEPTOR(readdir)
TAMZIL_SANITIZER_INTERCEPTOR(readdir64)
TAMZIL_SANITIZER_INTERCEPTOR(realpath)
TAMZIL_SANITIZER_INTERCEPTOR(readlink)
TAMZIL_SANITIZER_INTERCEPTOR(readlinkat)
TAMZIL_SANITIZER_INTERCEPTOR(read)
TAMZIL_SANITIZER_INTERCEPTOR(pread)
TAMZIL_SANITIZER_INTERCEPTOR(pread64)
TAMZIL_SANITIZER_INTERCEPTOR(readv)
TAMZIL_SANITIZER_INTERCEPTOR(write)
TAMZIL_SANITIZER_INTERCEPTOR(pwrite)
TAMZIL_SANITIZER_INTERCEPTOR(pwrite64)
TAMZIL_SANITIZER_INTERCEPTOR(writev)
TAMZIL_SANITIZER_INTERCEPTOR(fsync)
TAMZIL_SANITIZER_INTERCEPTOR(fdatasync)
TAMZIL_SANITIZER_INTERCEPTOR(ftruncate)
TAMZIL_SANITIZER_INTERCEPTOR(mkdir)
TAMZIL_SANITIZER_INTERCEPTOR(mkdirat)
TAMZIL_SANITIZER_INTERCEPTOR(unlink)
TAMZIL_SANITIZER_INTERCEPTOR(unlinkat)
TAMZIL_SANITIZER_INTERCEPTOR(rmdir)
TAMZIL_SANITIZER_INTERCEPTOR(rename)
TAMZIL_SANITIZER_INTERCEPTOR(renameat)

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    checkPath("open", path);
    TAMZIL_NEXT(open);
    return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    checkPath("open", path);
    TAMZIL_NEXT(open64);
    return next(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    checkPathAt("openat", folder, path);
    TAMZIL_NEXT(openat);
    return next(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    checkPathAt("openat", folder, path);
    TAMZIL_NEXT(openat64);
    return next(folder, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
    checkPath("fopen", path);
    TAMZIL_NEXT(fopen);
    return next(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    checkPath("fopen", path);
    TAMZIL_NEXT(fopen64);
    return next(path, mode);
}

int stat(const char* path, struct stat* facts) noexcept {
    checkPath("stat", path);
    TAMZIL_NEXT(stat);
    return next(path, facts);
}

int stat64(const char* path, struct stat64* facts) noexcept {
    checkPath("stat", path);
    TAMZIL_NEXT(stat64);
    return next(path, facts);
}

int lstat(const char* path, struct stat* facts) noexcept {
    checkPath("lstat", path);
    TAMZIL_NEXT(lstat);
    return next(path, facts);
}

int lstat64(const char* path, struct stat64* facts) noexcept {
    checkPath("lstat", path);
    TAMZIL_NEXT(lstat64);
    return next(path, facts);
}

int fstatat(int folder, const char* path, struct stat* facts, int flags) noexcept {
    checkPathAt("fstatat", folder, path);
    TAMZIL_NEXT(fstatat);
    return next(folder, path, facts, flags);
}

int fstatat64(int folder, const char* path, struct stat64* facts, int flags) noexcept {
    checkPathAt("fstatat", folder, path);
    TAMZIL_NEXT(fstatat64);
    return next(folder, path, facts, flags);
}

int statx(int folder, const char* path, int flags, unsigned int mask, struct statx* facts) noexcept {
    checkPathAt("statx", folder, path);
    TAMZIL_NEXT(statx);
    return next(folder, path, flags, mask, facts);
}

int access(const char* path, int mode) noexcept {
    checkPath("access", path);
    TAMZIL_NEXT(access);
    return next(path, mode);
}

int faccessat(int folder, const char* path, int mode, int flags) noexcept {
    checkPathAt("faccessat", folder, path);
    TAMZIL_NEXT(faccessat);
    return next(folder, path, mode, flags);
}

DIR* opendir(const char* path) {
    checkPath("opendir", path);
    TAMZIL_NEXT(opendir);
    return next(path);
}

struct dirent* readdir(DIR* folder) {
    checkDescriptor("readdir", ::dirfd(folder));
    TAMZIL_NEXT(readdir);
    return next(folder);
}

struct dirent64* readdir64(DIR* folder) {
    checkDescriptor("readdir", ::dirfd(folder));
    TAMZIL_NEXT(readdir64);
    return next(folder);
}

char* realpath(const char* path, char* resolved) noexcept {
    checkPath("realpath", path);
    TAMZIL_NEXT(realpath);
    return next(path, resolved);
}

ssize_t readlink(const char* path, char* target, size_t size) noexcept {
    checkPath("readlink", path);
    TAMZIL_NEXT(readlink);
    return next(path, target, size);
}

ssize_t readlinkat(int folder, const char* path, char* target, size_t size) noexcept {
    checkPathAt("readlinkat", folder, path);
    TAMZIL_NEXT(readlinkat);
    return next(folder, path, target, size);
}

ssize_t read(int fd, void* bytes, size_t size) {
    checkDescriptor("read", fd);
    TAMZIL_NEXT(read);
    return next(fd, bytes, size);
}

ssize_t pread(int fd, void* bytes, size_t size, off_t offset) {
    checkDescriptor("pread", fd);
    TAMZIL_NEXT(pread);
    return next(fd, bytes, size, offset);
}

ssize_t pread64(int fd, void* bytes, size_t size, off64_t offset) {
    checkDescriptor("pread", fd);
    TAMZIL_NEXT(pread64);
    return next(fd, bytes, size, offset);
}

ssize_t readv(int fd, const struct iovec* parts, int count) {
    checkDescriptor("readv", fd);
    TAMZIL_NEXT(readv);
    return next(fd, parts, count);
}

ssize_t write(int fd, const void* bytes, size_t size) {
    checkDescriptor("write", fd);
    TAMZIL_NEXT(write);
    return next(fd, bytes, size);
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
    checkDescriptor("pwrite", fd);
    TAMZIL_NEXT(pwrite);
    return next(fd, bytes, size, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off64_t offset) {
    checkDescriptor("pwrite", fd);
    TAMZIL_NEXT(pwrite64);
    return next(fd, bytes, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    checkDescriptor("writev", fd);
    TAMZIL_NEXT(writev);
    return next(fd, parts, count);
}

int fsync(int fd) {
    checkDescriptor("fsync", fd);
    TAMZIL_NEXT(fsync);
    return next(fd);
}

int fdatasync(int fd) {
    checkDescriptor("fdatasync", fd);
    TAMZIL_NEXT(fdatasync);
    return next(fd);
}

int ftruncate(int fd, off_t length) noexcept {
    checkDescriptor("ftruncate", fd);
    TAMZIL_NEXT(ftruncate);
    return next(fd, length);
}

int mkdir(const char* path, mode_t mode) noexcept {
    checkPath("mkdir", path);
    TAMZIL_NEXT(mkdir);
    return next(path, mode);
}

int mkdirat(int folder, const char* path, mode_t mode) noexcept {
    checkPathAt("mkdirat", folder, path);
    TAMZIL_NEXT(mkdirat);
    return next(folder, path, mode);
}

int unlink(const char* path) noexcept {
    checkPath("unlink", path);
    TAMZIL_NEXT(unlink);
    return next(path);
}

int unlinkat(int folder, const char* path, int flags) noexcept {
    checkPathAt("unlinkat", folder, path);
    TAMZIL_NEXT(unlinkat);
    return next(folder, path, flags);
}

int rmdir(const char* path) noexcept {
    checkPath("rmdir", path);
    TAMZIL_NEXT(rmdir);
    return next(path);
}

int rename(const char* from, const char* to) noexcept {
    checkPath("rename", from);
    TAMZIL_NEXT(rename);
    return next(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
    checkPathAt("renameat", fromFolder, from);
    TAMZIL_NEXT(renameat);
    return next(fromFolder, from, toFolder, to);
}

}  // extern "C"
