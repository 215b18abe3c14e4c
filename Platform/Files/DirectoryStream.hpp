// One folder's entries as the file system lists them, with each entry's kind read without following a link.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <string>

namespace tamzil::platform {

// An entry's kind, a link never followed: a link, a socket, a pipe or a device is `other`.
enum class DirectoryEntryKind { folder, file, other };

// An open directory stream, closed with the object: the one walk of a folder's entries that the
// host's listings, scans and tree walks take, opened by path, beneath a descriptor without
// following a link, or from a descriptor already open.
//
// Walks apart from it, and why:
// - the descriptor sweep of a child between fork and exec (PseudoTerminal.cpp): getdents64 on a
//   buffer of its own, since nothing there may allocate, as opendir does;
// - std::filesystem::directory_iterator where only names and paths are wanted, in folders the
//   host, a build tool or the kernel makes (build products and records, Xcode's scheme folders,
//   agent session logs, git's folders and the folders of a repository listing, /sys,
//   /proc/<pid>/fd): a link there is followed as std::filesystem follows it, and no entry's kind
//   is judged without following one.
class DirectoryStream {
public:
    // Whether next() hands on "." and "..": only for a walk whose test must see every entry read.
    enum class Dots { skipped, listed };

    explicit DirectoryStream(const std::string& path) : dir_(::opendir(path.c_str())), openError_(dir_ ? 0 : errno) {}
    // The folder `name` beneath the open folder `parent`, not opened when `name` is a link.
    DirectoryStream(int parent, const char* name);
    // The stream takes the descriptor, and closes it also when it cannot open a stream on it.
    static DirectoryStream adopting(int descriptor);
    ~DirectoryStream() {
        if (dir_) ::closedir(dir_);
    }
    DirectoryStream(DirectoryStream&& other) noexcept
        : dir_(other.dir_), openError_(other.openError_), readError_(other.readError_) {
        other.dir_ = nullptr;
    }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    DirectoryStream& operator=(DirectoryStream&&) = delete;

    bool isOpen() const { return dir_ != nullptr; }
    // Why the folder could not be opened (an errno value); 0 when it is open.
    int openError() const { return openError_; }
    // The next entry, "." and ".." left out unless asked for; nullptr at the end or when reading failed.
    const dirent* next(Dots dots = Dots::skipped);
    // Why the last next() found no entry when reading the folder failed (an errno value); 0 at its end.
    int readError() const { return readError_; }
    int fd() const { return ::dirfd(dir_); }

    // The entry's kind from the stream's type; only a type the stream does not tell apart asks
    // lstat of fullPath, the entry's own path.
    static DirectoryEntryKind kindWithoutFollowing(const dirent& entry, const std::string& fullPath);

private:
    DirectoryStream(DIR* dir, int openError) : dir_(dir), openError_(openError) {}

    DIR* dir_;
    int openError_;
    int readError_ = 0;
};

}  // namespace tamzil::platform
