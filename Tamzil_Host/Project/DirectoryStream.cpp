// forEachDirectoryEntry over the host's one folder walk, Platform/Files/DirectoryStream.
#include "Tamzil_Host/Project/DirectoryStream.hpp"

#include "Platform/Files/DirectoryStream.hpp"

namespace tamzil::project {

namespace {

EntryKind kindOf(platform::DirectoryEntryKind kind) {
    switch (kind) {
        case platform::DirectoryEntryKind::folder: return EntryKind::directory;
        case platform::DirectoryEntryKind::file: return EntryKind::regularFile;
        case platform::DirectoryEntryKind::other: break;
    }
    return EntryKind::other;
}

}  // namespace

bool forEachDirectoryEntry(const std::string& directory,
                           const std::function<void(std::string_view name, EntryKind kind)>& visit) {
    platform::DirectoryStream stream(directory);
    if (!stream.isOpen()) return false;
    while (const dirent* entry = stream.next()) {
        const std::string_view name(entry->d_name);
        visit(name, kindOf(platform::DirectoryStream::kindWithoutFollowing(*entry, directory + "/" + std::string(name))));
    }
    return true;
}

}  // namespace tamzil::project
