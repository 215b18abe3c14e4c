// One folder's entries as the file system lists them, with each entry's kind read without following a link.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <string>

namespace tamzil::platform {

// An entry's kind, a link never followed: a link, a socket, a pipe or a device is `other`.
enum class DirectoryEntryKind { folder, file, other };

// An open directory stream, closed with the object: the one walk of a folder's entries that
// every listing, scan and tree walk of the host takes.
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

    // The entry's kind from the stream's type; only a type the stream does not tell apart asks
    // lstat of fullPath, the entry's own path.
    static DirectoryEntryKind kindWithoutFollowing(const dirent& entry, const std::string& fullPath);

private:
    DIR* dir_;
    int openError_;
};

}  // namespace tamzil::platform
