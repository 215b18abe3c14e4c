// Backward line reading: pread of fixed chunks from the end, split at line feeds.
#include "Tamzil_Host/Agents/Usage/BackwardLineReader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamzil::agents {

namespace {

std::chrono::system_clock::time_point statModificationTime(const struct stat& status) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

}  // namespace

std::optional<BackwardLineReader> BackwardLineReader::open(const std::filesystem::path& path) {
    // Non-blocking so that a FIFO put in the file's place cannot hold the open.
    platform::UniqueDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (descriptor.get() < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return BackwardLineReader(std::move(descriptor), static_cast<std::uint64_t>(status.st_size), statModificationTime(status));
}

BackwardLineReader::BackwardLineReader(platform::UniqueDescriptor descriptor, std::uint64_t size,
                                       std::chrono::system_clock::time_point modified)
    : descriptor_(std::move(descriptor)), unread_(size), modified_(modified) {}

bool BackwardLineReader::readPreviousChunk() {
    const std::size_t length = unread_ < chunkBytes ? static_cast<std::size_t>(unread_) : chunkBytes;
    std::string chunk(length, '\0');
    std::size_t filled = 0;
    while (filled < length) {
        const auto offset = static_cast<off_t>(unread_ - length + filled);
        const ssize_t got = ::pread(descriptor_.get(), chunk.data() + filled, length - filled, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // an error, or the file shrank under us
        filled += static_cast<std::size_t>(got);
    }
    unread_ -= length;
    pending_.insert(0, chunk);
    return true;
}

std::optional<std::string> BackwardLineReader::previousLine() {
    for (;;) {
        const auto feed = pending_.rfind('\n');
        if (feed != std::string::npos || unread_ == 0) {
            if (feed == std::string::npos && pending_.empty()) return std::nullopt;
            const std::size_t start = feed == std::string::npos ? 0 : feed + 1;
            std::string line = pending_.substr(start);
            pending_.resize(feed == std::string::npos ? 0 : feed);
            const bool dropped = overlong_;
            overlong_ = false;
            if (dropped || line.empty() || line.size() > maxLineBytes) continue;
            return line;
        }
        if (pending_.size() > maxLineBytes) {
            pending_.clear();
            overlong_ = true;
        }
        if (!readPreviousChunk()) return std::nullopt;
    }
}

}  // namespace tamzil::agents
