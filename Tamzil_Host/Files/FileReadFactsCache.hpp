// The blob hash and text measures of large files read lately, kept while each file stays unchanged.
#pragma once

#include "Tamzil_Host/Files/TextMeasures.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tamzil::files {

// A large read spends most of its time hashing and measuring bytes that a
// phone often asks for again unchanged. As git's index does, the facts are
// tied to what stat says of the file (device, inode, size, mode, modification
// and change times), and only for a file that had stopped changing before the
// read began: a write later than that moves its change time, whatever the
// clock's granularity, so the same stat can never hide other bytes.
class FileReadFactsCache {
public:
    struct Facts {
        std::string hash;
        // For a text file; nothing for a binary one.
        std::optional<TextFacts> text;
    };

    static constexpr std::size_t capacity = 256;
    // Longer than any file system's time step (FAT's 2 s; network shares 1 s).
    static constexpr std::chrono::seconds settleTime{3};

    // The facts kept for `path` if `info` still describes the file they came from.
    std::optional<Facts> find(const std::string& path, const struct stat& info) const;
    // Keeps the facts of the bytes read from `path`, whose stat was `info`;
    // `readStarted` is the wall-clock time before the file was opened. A file
    // changed within settleTime of that is not kept.
    void remember(const std::string& path, const struct stat& info, Facts facts,
                  std::chrono::system_clock::time_point readStarted);

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        mode_t mode = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Entry {
        std::string path;
        Identity identity;
        Facts facts;
    };
    static Identity identityOf(const struct stat& info);

    mutable std::mutex lock_;
    // Most recently used first.
    mutable std::list<Entry> entries_;
    std::unordered_map<std::string, std::list<Entry>::iterator> byPath_;
};

}  // namespace tamzil::files
