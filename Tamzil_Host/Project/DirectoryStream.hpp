// The low-level directory listing the project walkers share: entry names with the type the stream reports.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tamzil::project {

enum class EntryKind { directory, regularFile, other };

// Calls visit(name, kind) for every entry of the directory but "." and "..", in
// the order the file system returns them, as platform::DirectoryStream walks every
// folder: the type comes from the stream; only when it reports no folder, file or
// link is the entry's own status read (without following a symbolic link).
// Symbolic links, pipes, sockets and devices are `other`. A directory that
// cannot be opened visits nothing; returns whether it opened.
bool forEachDirectoryEntry(const std::string& directory,
                           const std::function<void(std::string_view name, EntryKind kind)>& visit);

}  // namespace tamzil::project
