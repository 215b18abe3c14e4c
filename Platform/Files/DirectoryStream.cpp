// One folder's entries as the file system lists them, with each entry's kind read without following a link.
#include "Platform/Files/DirectoryStream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamzil::platform {

namespace {

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

DirectoryStream::DirectoryStream(int parent, const char* name)
    : DirectoryStream(adopting(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))) {}

DirectoryStream DirectoryStream::adopting(int descriptor) {
    if (descriptor < 0) return DirectoryStream(nullptr, errno);
    DIR* dir = ::fdopendir(descriptor);
    if (dir) return DirectoryStream(dir, 0);
    const int error = errno;
    ::close(descriptor);
    return DirectoryStream(nullptr, error);
}

const dirent* DirectoryStream::next(Dots dots) {
    if (!dir_) return nullptr;
    for (;;) {
        // readdir says a failure only through errno.
        errno = 0;
        const dirent* entry = ::readdir(dir_);
        readError_ = entry ? 0 : errno;
        if (!entry || dots == Dots::listed || !isDotOrDotDot(entry->d_name)) return entry;
    }
}

DirectoryEntryKind DirectoryStream::kindWithoutFollowing(const dirent& entry, const std::string& fullPath) {
    switch (entry.d_type) {
        case DT_DIR: return DirectoryEntryKind::folder;
        case DT_REG: return DirectoryEntryKind::file;
        case DT_LNK: return DirectoryEntryKind::other;
        default: break;
    }
    struct stat info {};
    if (::lstat(fullPath.c_str(), &info) != 0) return DirectoryEntryKind::other;
    if (S_ISDIR(info.st_mode)) return DirectoryEntryKind::folder;
    if (S_ISREG(info.st_mode)) return DirectoryEntryKind::file;
    return DirectoryEntryKind::other;
}

}  // namespace tamzil::platform
