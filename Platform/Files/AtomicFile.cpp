// AtomicFile: unnamed or named temporaries, synced, then given the target's name; whole-file reads; private folders.
#include "Platform/Files/AtomicFile.hpp"

#include "Platform/Files/CommitGate.hpp"
#include "Platform/Files/UniqueDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <vector>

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

// Bytes, mode and sync: everything but the name, so a kill before this ends leaves nothing.
void fillTemporary(int fd, std::string_view bytes, mode_t mode, const std::string& path) {
    if (::fchmod(fd, mode) != 0) throwErrno("chmod temporary file for " + path);
    writeAll(fd, bytes, "temporary file for " + path);
    if (::fsync(fd) != 0) throwErrno("fsync temporary file for " + path);
}

std::string randomSuffix() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string suffix(6, 'x');
    for (char& letter : suffix) letter = letters[pick(generator)];
    return suffix;
}

void replaceWith(const std::string& temporary, const std::filesystem::path& path) {
    if (::rename(temporary.c_str(), path.c_str()) == 0) return;
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throwErrno("rename to " + path.string());
}

// Gives the complete unnamed file its name. A new target is linked straight into place;
// an existing one can only be replaced by rename, so the file gets a passing name first.
// False when /proc is not there to name the descriptor.
bool linkIntoPlace(int fd, const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return false;
    if (errno != EEXIST) throwErrno("link " + path.string());
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = (folder / ("." + path.filename().string() + "." + randomSuffix())).string();
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            replaceWith(temporary, path);
            return true;
        }
        if (errno != EEXIST) throwErrno("link temporary file for " + path.string());
    }
    throwErrno("link temporary file for " + path.string());
}

// Where the file system has no unnamed files: a named temporary, removed on every failure
// the process lives through and when the gate is shut before its rename.
void writeThroughNamedTemporary(const std::filesystem::path& path, const std::filesystem::path& folder,
                                std::string_view bytes, mode_t mode, CommitGate* gate) {
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueDescriptor named(::mkostemp(temporary.data(), O_CLOEXEC));
    if (named.get() < 0) throwErrno("create temporary file for " + path.string());
    try {
        fillTemporary(named.get(), bytes, mode, path.string());
        const int fd = named.release();
        if (::close(fd) != 0) throwErrno("close " + temporary);
        enterOrAbandon(gate);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    replaceWith(temporary, path);
    syncFolder(folder);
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

void AtomicFile::write(const std::filesystem::path& path, std::string_view bytes, mode_t mode, CommitGate* gate) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    UniqueDescriptor unnamed(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (unnamed.get() < 0) {
        // Older kernels answer EISDIR, file systems without unnamed files EOPNOTSUPP.
        if (errno == EOPNOTSUPP || errno == EISDIR) return writeThroughNamedTemporary(path, folder, bytes, mode, gate);
        throwErrno("create temporary file for " + path.string());
    }
    fillTemporary(unnamed.get(), bytes, mode, path.string());
    // A shut gate: the unnamed file goes with its descriptor.
    enterOrAbandon(gate);
    if (!linkIntoPlace(unnamed.get(), path, folder)) return writeThroughNamedTemporary(path, folder, bytes, mode, gate);
    syncFolder(folder);
}

namespace {

// The temporaries' names of the file's writes: "." + its name + "." + six of mkostemp's (and randomSuffix's) letters.
bool isTemporaryOf(const std::string& entry, const std::string& name) {
    constexpr std::size_t suffixLength = 6;
    const std::string prefix = "." + name + ".";
    if (entry.size() != prefix.size() + suffixLength || !entry.starts_with(prefix)) return false;
    for (std::size_t i = prefix.size(); i < entry.size(); ++i) {
        const char c = entry[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

void AtomicFile::removeLeftTemporaries(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const std::string name = path.filename().string();
    std::error_code error;
    std::vector<std::filesystem::path> left;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (isTemporaryOf(entry->path().filename().string(), name) &&
            entry->symlink_status(error).type() == std::filesystem::file_type::regular)
            left.push_back(entry->path());
    for (const auto& temporary : left) ::unlink(temporary.c_str());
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
