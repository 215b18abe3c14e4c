// Reads a file's lines from its last to its first, a chunk at a time from the end.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tamzil::agents {

// A large log is never held whole: only the chunk being split and the line being
// gathered are in memory. A line longer than maxLineBytes is passed over.
class BackwardLineReader {
public:
    static constexpr std::size_t chunkBytes = 64 * 1024;
    static constexpr std::size_t maxLineBytes = 4 * 1024 * 1024;

    // Nothing when the path is not a regular file that can be opened (links are not followed).
    static std::optional<BackwardLineReader> open(const std::filesystem::path& path);

    // The next line toward the start of the file (without its line feed), skipping
    // empty lines; nothing at the start of the file or on a read error.
    std::optional<std::string> previousLine();

    // The file's modification time as the descriptor saw it.
    std::chrono::system_clock::time_point modificationTime() const { return modified_; }

private:
    BackwardLineReader(platform::UniqueDescriptor descriptor, std::uint64_t size, std::chrono::system_clock::time_point modified);
    bool readPreviousChunk();

    platform::UniqueDescriptor descriptor_;
    std::uint64_t unread_;  // bytes [0, unread_) are not read yet
    std::chrono::system_clock::time_point modified_;
    std::string pending_;  // read bytes not yet handed out, in file order
    bool overlong_ = false;  // the line being gathered passed the limit and is dropped
};

}  // namespace tamzil::agents
