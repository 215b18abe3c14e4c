// Keeps a file that could not be decoded under a name of its own.
#pragma once

#include <filesystem>

namespace tamzil::platform {

// A damaged file is renamed, not deleted, so that the next write cannot
// overwrite the only copy of what it held.
class DamagedFile {
public:
    // Renames file to "<file>.unreadable-<UTC time>", adding "-2", "-3" ... when
    // that name is taken: two files put aside in one second keep both. Returns
    // the new path. Throws std::system_error.
    static std::filesystem::path moveAside(const std::filesystem::path& file);
};

}  // namespace tamzil::platform
