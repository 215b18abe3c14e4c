// ListeningSockets: the listening TCP sockets of the user's processes, read from the kernel's tables under /proc.
#pragma once

#include "Platform/Processes/ProcessHandle.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::platform {

// One port one process listens on.
struct ListeningSocket {
    std::int32_t pid = 0;
    // The process's name as the kernel keeps it, made valid UTF-8.
    std::string command;
    std::int32_t port = 0;
    // Its working folder, made valid UTF-8; empty when it could not be read.
    std::string cwd;
    // The process held through a pidfd taken as the scan named it (`holdersOf` only); invalid
    // where the kernel gives no pidfd.
    std::shared_ptr<const ProcessHandle> process;

    friend bool operator==(const ListeningSocket&, const ListeningSocket&) = default;
};

// Reads the listening sockets of net/tcp and net/tcp6, then each process's descriptor links,
// command name and working-folder link. None of these asks a file system anything about the
// files behind the descriptors (a link's text comes from the kernel's own record), so a mount
// that does not answer holds the read up no more than any other. Only processes the reader may
// look into (its own user's) are seen. Blocking: run it off the I/O threads.
class ListeningSockets {
public:
    // What one read takes in at most; past a cap the rest is passed over.
    struct Limits {
        // Bytes read of each socket table (a busy machine's tables list every connection).
        std::size_t tableBytes = 64u << 20;
        // A table line longer than this is malformed and passed over.
        std::size_t lineBytes = 512;
        // Process entries looked into.
        std::size_t processes = 1u << 16;
        // Descriptors looked at in one process.
        std::size_t descriptorsPerProcess = 1u << 16;
    };

    explicit ListeningSockets(std::filesystem::path procRoot = "/proc");
    ListeningSockets(std::filesystem::path procRoot, Limits limits);

    // Once per pid and port (a port listened on over both families, or by several descriptors,
    // is one), ordered by pid, then port. A process that ended while it was read is left out.
    // Throws std::system_error when neither socket table can be read.
    std::vector<ListeningSocket> read() const;
    // The same for one port's listeners, each held through its pidfd: opened as the scan finds the
    // socket among its descriptors, then the descriptors looked at again, so the pidfd is known to
    // be of the process that holds the socket, not of one that took its pid since.
    std::vector<ListeningSocket> holdersOf(std::int32_t port) const;

private:
    std::vector<ListeningSocket> scan(std::optional<std::int32_t> only) const;

    std::filesystem::path procRoot_;
    Limits limits_;
};

}  // namespace tamzil::platform
