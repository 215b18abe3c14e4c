// forEachDirectoryEntry over opendir/readdir, with lstat only for entries of unknown type.
#include "Tamzil_Host/Project/DirectoryStream.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

namespace tamzil::project {

namespace {

EntryKind kindFromStatus(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return EntryKind::other;
    if (S_ISDIR(status.st_mode)) return EntryKind::directory;
    if (S_ISREG(status.st_mode)) return EntryKind::regularFile;
    return EntryKind::other;
}

}  // namespace

bool forEachDirectoryEntry(const std::string& directory,
                           const std::function<void(std::string_view name, EntryKind kind)>& visit) {
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(directory.c_str()), &::closedir);
    if (!stream) return false;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        EntryKind kind = EntryKind::other;
        switch (entry->d_type) {
            case DT_DIR: kind = EntryKind::directory; break;
            case DT_REG: kind = EntryKind::regularFile; break;
            case DT_UNKNOWN: kind = kindFromStatus(directory + "/" + std::string(name)); break;
            default: break;
        }
        visit(name, kind);
    }
    return true;
}

}  // namespace tamzil::project
