// Status calls, whole-file reads and atomic writes over POSIX and the project's AtomicFile.
#include "Tamzil_Host/Files/PosixFiles.hpp"

#include "Platform/Files/AtomicFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace tamzil::files {

namespace {

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The permissions a newly created file gets from the process's umask, read
// without changing it (umask(2) would race with other threads).
mode_t defaultFileMode() {
    static const mode_t mode = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
        return static_cast<mode_t>(0644);
    }();
    return mode;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<struct stat> statFollowing(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

std::optional<struct stat> statOfLink(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

std::int64_t modificationTimeMs(const struct stat& info) {
    const std::int64_t nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return nanoseconds / 1'000'000;
}

FileContents readRegularFile(const std::string& path, bool followLinks) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const FileDescriptor fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0) throwErrno("open " + path);
    FileContents contents;
    if (::fstat(fd.get(), &contents.info) != 0) throwErrno("stat " + path);
    if (!S_ISREG(contents.info.st_mode)) throw NotRegularFile(path);
    contents.bytes.resize(static_cast<std::size_t>(contents.info.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == contents.bytes.size()) contents.bytes.resize(filled + 65'536);  // the file grew meanwhile
        const ssize_t n = ::read(fd.get(), contents.bytes.data() + filled, contents.bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("read " + path);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    contents.bytes.resize(filled);
    return contents;
}

void writeFileAtomically(const std::string& path, std::string_view bytes) {
    const auto existing = statFollowing(path);
    const mode_t mode = existing && S_ISREG(existing->st_mode) ? (existing->st_mode & 07777) : defaultFileMode();
    platform::AtomicFile::write(path, bytes, mode);
}

void createDirectories(const std::string& folder) {
    if (folder.empty()) return;
    std::filesystem::create_directories(folder);
}

std::string parentPath(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

}  // namespace tamzil::files
