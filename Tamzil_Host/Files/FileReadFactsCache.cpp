// FileReadFactsCache: a small least-recently-used table keyed by path, checked against stat.
#include "Tamzil_Host/Files/FileReadFactsCache.hpp"

#include <algorithm>

namespace tamzil::files {

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileReadFactsCache::Identity FileReadFactsCache::identityOf(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mode, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

std::optional<FileReadFactsCache::Facts> FileReadFactsCache::find(const std::string& path, const struct stat& info) const {
    std::lock_guard guard(lock_);
    const auto found = byPath_.find(path);
    if (found == byPath_.end() || found->second->identity != identityOf(info)) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->facts;
}

void FileReadFactsCache::remember(const std::string& path, const struct stat& info, Facts facts,
                                  std::chrono::system_clock::time_point readStarted) {
    const Identity identity = identityOf(info);
    const std::int64_t lastChangeNs = std::max(identity.modifiedNs, identity.changedNs);
    const std::int64_t startedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(readStarted.time_since_epoch()).count();
    if (lastChangeNs > startedNs - std::chrono::nanoseconds(settleTime).count()) return;

    std::lock_guard guard(lock_);
    if (const auto found = byPath_.find(path); found != byPath_.end()) {
        entries_.erase(found->second);
        byPath_.erase(found);
    }
    entries_.push_front(Entry{path, identity, std::move(facts)});
    byPath_.emplace(path, entries_.begin());
    if (entries_.size() <= capacity) return;
    byPath_.erase(entries_.back().path);
    entries_.pop_back();
}

}  // namespace tamzil::files
