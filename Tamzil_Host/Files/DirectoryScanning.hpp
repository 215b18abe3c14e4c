// Low-level folder reading shared by the listings: entries with their types, counts, ignore patterns, git origins.
#pragma once

#include "tamzil/v1/fs/fs.pb.h"

#include <dirent.h>

#include <cerrno>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::files {

// An open directory stream, closed with the object.
class DirectoryStream {
public:
    explicit DirectoryStream(const std::string& path) : dir_(::opendir(path.c_str())), openError_(dir_ ? 0 : errno) {}
    ~DirectoryStream() {
        if (dir_) ::closedir(dir_);
    }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;

    bool isOpen() const { return dir_ != nullptr; }
    // Why the folder could not be opened (an errno value); 0 when it is open.
    int openError() const { return openError_; }
    // The next entry other than "." and ".."; nullptr at the end.
    const dirent* next();
    int fd() const { return ::dirfd(dir_); }
    DIR* raw() const { return dir_; }

private:
    DIR* dir_;
    int openError_;
};

// The entry's name as UTF-8 text, ill-formed sequences replaced by U+FFFD.
std::string direntName(const dirent& entry);

// An entry's kind from its directory type, links not followed: a link, a
// socket, a pipe or a device is `other`; an unknown type asks lstat.
enum class EntryKind { folder, file, other };
EntryKind entryKindWithoutFollowing(const dirent& entry, const std::string& fullPath);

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
