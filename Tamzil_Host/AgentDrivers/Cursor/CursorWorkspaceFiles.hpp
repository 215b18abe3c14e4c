// The Cursor agent's file reads and writes, kept beneath its working directory without following a link.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamzil::drivers {

// Paths are the absolute, standardised paths CursorDriver::resolveFilePath gives,
// inside `root`. No step below the root may be a symbolic link: a link could lead
// the agent's callbacks outside the workspace (or to the host's own /proc files),
// so such a path is refused like one outside it. Blocks on the disk: never on an
// I/O thread.
class CursorWorkspaceFiles {
public:
    // A regular file's bytes (a FIFO or device is refused without waiting on it).
    // Throws RPCError "path escapes workspace root" for a link on the way, and the
    // reader's errors otherwise.
    static std::string read(const std::string& root, const std::string& path, std::size_t maxBytes);

    // Creates the missing folders (never through a link) and replaces the file
    // atomically; an existing file keeps its permission bits, a new one gets the
    // process's default. Throws RPCError for a link on the way or at the path,
    // std::system_error otherwise.
    static void write(const std::string& root, const std::string& path, std::string_view content);

private:
    // The path below the root ("" for the root itself).
    static std::string relativeTo(const std::string& root, const std::string& path);
};

}  // namespace tamzil::drivers
