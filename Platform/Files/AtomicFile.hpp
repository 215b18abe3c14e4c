// Whole-file writes that land complete or not at all, and the folders they go in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tamzil::platform {

class CommitGate;

// Whole-file writes that never leave a half-written file behind: the bytes go to an
// unnamed file in the same folder, are synced, and only then get the target's name
// (by rename when the target exists), so a write killed midway leaves no new name.
class AtomicFile {
public:
    // Writes bytes to path with the given permissions. Throws std::system_error. With a gate,
    // the complete temporary gets its name only once the gate is entered; a gate shut before
    // removes the temporary and throws CommitGate::Abandoned, the target left as it was.
    static void write(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                      CommitGate* gate = nullptr);

    // The whole file; nullopt when it does not exist. Throws std::system_error
    // ("cannot open <path>", "cannot read <path>").
    static std::optional<std::string> readIfPresent(const std::filesystem::path& path);

    // Removes what writes of this file killed midway left beside it where the file system has
    // no unnamed files: its temporaries, ".<name>.XXXXXX" (six letters or digits). Only for a
    // file no write of which is under way, in this process or another (a host's state files at
    // its start, once it holds its home). Nothing else is touched; failures are ignored.
    static void removeLeftTemporaries(const std::filesystem::path& path);

    // Creates the folder and any missing parents; folders it creates get mode.
    // An existing folder is left as it is. Throws std::system_error.
    static void createDirectories(const std::filesystem::path& folder, mode_t mode = 0700);
};

}  // namespace tamzil::platform
