// The file-system calls the fs handlers share: status, whole-file reads, atomic writes, folder creation.
#pragma once

#include "Platform/Files/WorkspaceFileReader.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tamzil::platform {
class CommitGate;
}

namespace tamzil::files {

// stat (following links) or lstat; nothing when the call fails.
std::optional<struct stat> statFollowing(const std::string& path);
std::optional<struct stat> statOfLink(const std::string& path);

// Milliseconds since 1970 of the modification time, the fraction dropped toward zero.
std::int64_t modificationTimeMs(const struct stat& info);

struct FileContents {
    std::string bytes;
    struct stat info {};
};

// Opens without following a FIFO's writer wait and reads a regular file whole.
// Throws std::system_error when the file cannot be opened or read,
// NotRegularFile when the path is no regular file and FileTooLarge when it
// holds more than maxBytes. Without followLinks, a symbolic link at the path is
// refused (O_NOFOLLOW).
FileContents readRegularFile(const std::string& path, bool followLinks = true,
                             std::size_t maxBytes = platform::WorkspaceFileReader::unlimited);

// Thrown by readRegularFile for folders, pipes, sockets and devices.
using NotRegularFile = platform::WorkspaceFileReader::NotRegularFile;
// Thrown by readRegularFile for a file above its cap.
using FileTooLarge = platform::WorkspaceFileReader::TooLarge;

// Replaces the file's bytes atomically, keeping an existing file's permissions
// (new files get the process's default). Throws std::system_error. With a gate, the
// new bytes take the file's place only once it is entered (AtomicFile::write).
void writeFileAtomically(const std::string& path, std::string_view bytes, platform::CommitGate* gate = nullptr);

// Creates the folder and every missing folder above it with the default
// permissions; an existing folder is fine. With a gate, it is entered once a folder
// must be made, before the first is. Throws std::filesystem::filesystem_error.
void createDirectories(const std::string& folder, platform::CommitGate* gate = nullptr);

// The folder part of a path ("" when it has none).
std::string parentPath(std::string_view path);

}  // namespace tamzil::files
