#include "Platform/Files/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tamzil::platform {
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write " + path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the rename already happened; a missing folder sync only weakens durability
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::optional<std::string> AtomicFile::readIfPresent(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throwErrno("cannot open " + path.string());
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

void AtomicFile::write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throwErrno("create temporary file for " + path.string());
    int openFd = fd;
    try {
        if (::fchmod(fd, mode) != 0) throwErrno("chmod " + temporary);
        writeAll(fd, bytes, temporary);
        if (::fsync(fd) != 0) throwErrno("fsync " + temporary);
        openFd = -1;
        if (::close(fd) != 0) throwErrno("close " + temporary);
    } catch (...) {
        if (openFd >= 0) ::close(openFd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        throwErrno("rename to " + path.string());
    }
    syncFolder(folder);
}

void AtomicFile::createDirectories(const std::filesystem::path& folder, mode_t mode) {
    if (folder.empty()) return;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return;
        throw std::system_error(ENOTDIR, std::generic_category(), folder.string());
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) createDirectories(folder.parent_path(), mode);
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) throwErrno("mkdir " + folder.string());
    // mkdir applies the umask; the folders we create must have exactly mode.
    ::chmod(folder.c_str(), mode);
}

}  // namespace tamzil::platform
