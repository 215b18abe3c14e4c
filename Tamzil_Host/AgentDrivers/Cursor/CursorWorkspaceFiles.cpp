// CursorWorkspaceFiles: reads and atomic writes beneath the agent's working directory, links refused at every step.
#include "Tamzil_Host/AgentDrivers/Cursor/CursorWorkspaceFiles.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Tamzil_Host/AgentDrivers/Cursor/CursorEditEnrichment.hpp"
#include "Tamzil_Host/BusDispatch/RPCError.hpp"
#include "Tamzil_Host/Files/BeneathRoot.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace tamzil::drivers {

namespace {

using platform::UniqueDescriptor;

constexpr const char* cursorEscapeMessage = "path escapes workspace root";

// The failed call's errno as the error of "<action> <path>".
[[noreturn]] void cursorThrowFileError(const char* action, const std::string& path) {
    const int error = errno;
    // A link on the way (ELOOP) or a step out (EXDEV) is refused as a path outside the root.
    if (error == ELOOP || error == EXDEV) throw host::RPCError(cursorEscapeMessage);
    throw std::system_error(error, std::generic_category(), std::string(action) + " " + path);
}

bool cursorIsLinkAt(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// The folder below the root, each missing step created; a link at any step is refused.
UniqueDescriptor cursorOpenFolderCreating(const std::string& root, const std::string& relative, const std::string& path) {
    UniqueDescriptor folder = files::openRootFolder(root);
    if (folder.get() < 0) cursorThrowFileError("open", root);
    std::size_t first = 0;
    while (first < relative.size()) {
        const auto slash = relative.find('/', first);
        const std::string part = relative.substr(first, slash == std::string::npos ? std::string::npos : slash - first);
        first = slash == std::string::npos ? relative.size() : slash + 1;
        constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(folder.get(), part.c_str(), flags);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST) cursorThrowFileError("create folder for", path);
            next = ::openat(folder.get(), part.c_str(), flags);
        }
        if (next < 0) {
            // O_NOFOLLOW with O_DIRECTORY answers ENOTDIR for a link.
            const int error = errno;
            if (error == ENOTDIR && cursorIsLinkAt(folder.get(), part)) throw host::RPCError(cursorEscapeMessage);
            errno = error;
            cursorThrowFileError("open folder of", path);
        }
        folder.reset(next);
    }
    return folder;
}

void cursorWriteAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw std::system_error(errno, std::generic_category(), "write " + path);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The permission bits to keep: those of a regular file at the name; none for a new file.
std::optional<mode_t> cursorExistingMode(int folder, const std::string& name, const std::string& path) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "stat " + path);
    }
    if (S_ISLNK(info.st_mode)) throw host::RPCError(cursorEscapeMessage);
    if (!S_ISREG(info.st_mode)) throw platform::WorkspaceFileReader::NotRegularFile(path);
    return info.st_mode & 07777;
}

// A temporary file beside the target, synced, then renamed over it: the rename
// replaces the name itself, whatever is there by then, and never follows it.
void cursorReplaceAt(int folderPath, const std::string& name, std::string_view content, std::optional<mode_t> mode,
                     const std::string& path) {
    const UniqueDescriptor folder(::openat(folderPath, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) cursorThrowFileError("open folder of", path);
    const std::string temporary = "." + name + "." + CursorEditEnrichment::hexUpper(platform::SecureRandom::bytes(6));
    // A new file gets what the umask leaves of 0666, as any file the user makes. A file
    // replaced keeps its bits, given only once its content is written: until then the
    // temporary file is the owner's alone, so nobody the old bits kept out can open it
    // meanwhile and read the new content through that descriptor.
    const mode_t created = mode ? 0600 : 0666;
    UniqueDescriptor file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, created));
    if (file.get() < 0) cursorThrowFileError("create temporary file for", path);
    try {
        cursorWriteAll(file.get(), content, path);
        if (mode && ::fchmod(file.get(), *mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + path);
        if (::fsync(file.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync " + path);
        file.reset();
        if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "rename over " + path);
    } catch (...) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        throw;
    }
    ::fsync(folder.get());  // the rename happened; a missed folder sync only weakens durability
}

}  // namespace

std::string CursorWorkspaceFiles::relativeTo(const std::string& root, const std::string& path) {
    const std::string base = files::standardizePath(root.empty() ? "/" : root);
    if (path == base) return {};
    const std::size_t skip = base == "/" ? 1 : base.size() + 1;
    const bool inside = path.size() > skip && path.compare(0, base.size(), base) == 0 && path[skip - 1] == '/';
    if (!inside) throw host::RPCError(cursorEscapeMessage);
    return path.substr(skip);
}

std::string CursorWorkspaceFiles::read(const std::string& root, const std::string& path, std::size_t maxBytes) {
    const std::string relative = relativeTo(root, path);
    if (relative.empty()) throw platform::WorkspaceFileReader::NotRegularFile(path);
    // O_NONBLOCK: a FIFO must not hold the read until a writer comes; the reader refuses it.
    const UniqueDescriptor file = files::openBeneath(files::standardizePath(root), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (file.get() < 0) cursorThrowFileError("open", path);
    return platform::WorkspaceFileReader::readOpened(file.get(), path, maxBytes).bytes;
}

void CursorWorkspaceFiles::write(const std::string& root, const std::string& path, std::string_view content) {
    const std::string relative = relativeTo(root, path);
    if (relative.empty()) throw platform::WorkspaceFileReader::NotRegularFile(path);
    const auto slash = relative.rfind('/');
    const std::string folderPart = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    const UniqueDescriptor folder = cursorOpenFolderCreating(files::standardizePath(root), folderPart, path);
    cursorReplaceAt(folder.get(), name, content, cursorExistingMode(folder.get(), name, path), path);
}

}  // namespace tamzil::drivers
