// Reads a file that a workspace supplies: a regular file only, never more than a cap.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace tamzil::platform {

// A workspace may hold a link to /dev/zero, a FIFO or a file of many gigabytes
// where a small text is expected. This reader opens without waiting for a
// FIFO's writer, refuses anything but a regular file before reading a byte and
// reads no more than the size fstat gave (one byte past the cap where that size
// is 0), so none of them can hold or grow the host.
class WorkspaceFileReader {
public:
    enum class Links { follow, refuse };

    // For callers that bound the size themselves and accept any regular file.
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    // Largest manifest (package.json, environment.json, tsconfig.json, .gitignore) read.
    static constexpr std::size_t manifestLimit = 1'048'576;

    struct Contents {
        std::string bytes;
        struct stat info {};
    };

    // Folders, FIFOs, sockets and devices.
    class NotRegularFile : public std::runtime_error {
    public:
        explicit NotRegularFile(const std::string& path) : std::runtime_error("not a regular file: " + path) {}
    };

    // A file holding more than the cap; `size` is what fstat reported, or cap + 1 for one sized 0.
    class TooLarge : public std::runtime_error {
    public:
        TooLarge(const std::string& path, std::int64_t size)
            : std::runtime_error("file too large: " + path), size(size) {}
        std::int64_t size;
    };

    // A regular file opened for reading in pieces (a transcript, a file counted line by line):
    // it yields at most the size fstat gave (up to the cap where that size is 0), so a file
    // that grows meanwhile, or a device that never ends, cannot make a piecewise read endless.
    class Opened {
    public:
        const struct stat& info() const { return info_; }
        // Up to `count` bytes more; 0 at the end of what may be read. Throws std::system_error.
        std::size_t readSome(char* into, std::size_t count);

    private:
        friend class WorkspaceFileReader;
        Opened(UniqueDescriptor file, std::string path, const struct stat& info, std::uint64_t left)
            : file_(std::move(file)), path_(std::move(path)), info_(info), left_(left) {}
        UniqueDescriptor file_;
        std::string path_;
        struct stat info_ {};
        std::uint64_t left_ = 0;
    };

    // Throws NotRegularFile, TooLarge or std::system_error (open or read failed).
    // With Links::refuse a symbolic link at the path itself is refused (ELOOP).
    static Contents read(const std::string& path, std::size_t maxBytes, Links links = Links::follow);
    // The same rules for a descriptor the caller opened (without waiting on a FIFO);
    // `path` only names it in errors.
    static Contents readOpened(int fd, const std::string& path, std::size_t maxBytes);
    // Opens for reading in pieces, by the same rules: throws NotRegularFile, TooLarge (a size
    // above maxBytes) or std::system_error before a byte is read.
    static Opened open(const std::string& path, std::uint64_t maxBytes, Links links = Links::follow);
};

}  // namespace tamzil::platform
