// Low-level folder reading shared by the listings: entries with their types, counts, ignore patterns, git origins.
#pragma once

#include "Platform/Files/DirectoryStream.hpp"
#include "tamzil/v1/fs/fs.pb.h"

#include <dirent.h>

#include <cerrno>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::files {

// The one folder walk of the host (Platform/Files), under the names the listings use.
using DirectoryStream = platform::DirectoryStream;
using EntryKind = platform::DirectoryEntryKind;

// The entry's name as UTF-8 text, ill-formed sequences replaced by U+FFFD.
std::string direntName(const dirent& entry);

// An entry's kind from its directory type, links not followed (DirectoryStream::kindWithoutFollowing).
inline EntryKind entryKindWithoutFollowing(const dirent& entry, const std::string& fullPath) {
    return DirectoryStream::kindWithoutFollowing(entry, fullPath);
}

// Entries other than "." and ".."; nothing when the folder cannot be opened.
std::optional<int> countDirectoryEntries(const std::string& path);

// Equal, or "*text*" contains, "*text" ends with, "text*" begins with; case-sensitive.
bool matchesIgnorePattern(std::string_view name, const std::vector<std::string>& patterns);

// The nearest folder from `path` upward (never "/") that holds a ".git" entry.
std::optional<std::string> findGitRoot(std::string path);

// Owner and name of the "origin" remote in <root>/.git/config.
std::optional<v1::fs::GitRepo> readGitOrigin(const std::string& repositoryRoot);

// A folder and its device and inode, to see the same folder twice.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FolderIdentity&) const = default;
};

}  // namespace tamzil::files
