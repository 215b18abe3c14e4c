// One folder's entries as the file system lists them, with each entry's kind read without following a link.
#include "Platform/Files/DirectoryStream.hpp"

#include <sys/stat.h>

namespace tamzil::platform {

namespace {

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

const dirent* DirectoryStream::next() {
    if (!dir_) return nullptr;
    while (const dirent* entry = ::readdir(dir_))
        if (!isDotOrDotDot(entry->d_name)) return entry;
    return nullptr;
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
