// Status calls, whole-file reads and atomic writes over POSIX and the project's AtomicFile.
#include "Tamzil_Host/Files/PosixFiles.hpp"

#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/CommitGate.hpp"

#include <fstream>

namespace tamzil::files {

namespace {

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

FileContents readRegularFile(const std::string& path, bool followLinks, std::size_t maxBytes) {
    using Reader = platform::WorkspaceFileReader;
    auto read = Reader::read(path, maxBytes, followLinks ? Reader::Links::follow : Reader::Links::refuse);
    return {std::move(read.bytes), read.info};
}

void writeFileAtomically(const std::string& path, std::string_view bytes, platform::CommitGate* gate) {
    const auto existing = statFollowing(path);
    const mode_t mode = existing && S_ISREG(existing->st_mode) ? (existing->st_mode & 07777) : defaultFileMode();
    platform::AtomicFile::write(path, bytes, mode, gate);
}

void createDirectories(const std::string& folder, platform::CommitGate* gate) {
    if (folder.empty()) return;
    std::error_code unseen;
    if (std::filesystem::is_directory(folder, unseen)) return;
    platform::enterOrAbandon(gate);
    std::filesystem::create_directories(folder);
}

std::string parentPath(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

}  // namespace tamzil::files
