// A recursive listing of the transcript roots that never follows a symbolic link.
#include "Tamzil_Host/Transcripts/TranscriptDiscovery.hpp"

#include "Platform/Files/DirectoryStream.hpp"
#include "Tamzil_Host/Transcripts/TranscriptText.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tamzil::transcripts {
namespace {

bool hasTranscriptExtension(std::string_view name) {
    constexpr std::string_view extension = ".jsonl";
    return name.size() > extension.size() && name.ends_with(extension);
}

// Compared in whole nanoseconds: a file modified exactly at the cutoff is kept.
bool modifiedBefore(const timespec& modified, std::int64_t cutoffMs) {
    std::int64_t seconds = cutoffMs / 1000, remainderMs = cutoffMs % 1000;
    if (remainderMs < 0) {
        --seconds;
        remainderMs += 1000;
    }
    if (modified.tv_sec != seconds) return modified.tv_sec < seconds;
    return modified.tv_nsec < remainderMs * 1'000'000;
}

struct Walk {
    TranscriptUsageProvider provider;
    std::int64_t cutoffMs;
    std::vector<TranscriptUsageFile> files;
    bool listingError = false;
    bool stopped = false;

    void consider(int directoryFd, const std::string& path, const char* name) {
        struct stat info {};
        if (::fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            listingError = true;
            return;
        }
        if (S_ISLNK(info.st_mode)) return;
        if (S_ISDIR(info.st_mode)) {
            platform::DirectoryStream folder(directoryFd, name);
            if (folder.isOpen()) walkOpen(folder, path);
            else listingError = true;
            return;
        }
        if (!S_ISREG(info.st_mode) || !hasTranscriptExtension(name)) return;
        if (modifiedBefore(info.st_mtim, cutoffMs)) return;
        if (files.size() >= maxDiscoveredFiles) {
            stopped = true;
            return;
        }
        files.push_back({path, provider, static_cast<std::int64_t>(info.st_size), modificationTimeMs(info.st_mtim)});
    }

    void walkOpen(platform::DirectoryStream& directory, const std::string& folder) {
        const int fd = directory.fd();
        for (;;) {
            const dirent* entry = directory.next();
            if (!entry) {
                if (directory.readError() != 0) listingError = true;
                return;
            }
            // Entries that cannot be transcripts nor hold any are passed over without a stat.
            if (entry->d_type == DT_LNK) continue;
            if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_DIR && !hasTranscriptExtension(entry->d_name)) continue;
            consider(fd, folder + "/" + entry->d_name, entry->d_name);
            if (stopped) return;
        }
    }
};

}  // namespace

std::int64_t modificationTimeMs(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + static_cast<std::int64_t>(time.tv_nsec / 1'000'000);
}

TranscriptDiscoveryResult enumerateTranscriptFiles(const std::filesystem::path& root, TranscriptUsageProvider provider,
                                                   std::int64_t cutoffMs) {
    TranscriptDiscoveryResult result;
    result.provider = provider;
    struct stat followed {};
    if (::stat(root.c_str(), &followed) != 0) {
        result.status = errno == ENOENT || errno == ENOTDIR ? TranscriptSourceStatus::missing : TranscriptSourceStatus::unreadable;
        return result;
    }
    if (!S_ISDIR(followed.st_mode) || ::access(root.c_str(), R_OK) != 0) return result;
    struct stat own {};
    if (::lstat(root.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) return result;

    Walk walk{provider, cutoffMs, {}, false, false};
    platform::DirectoryStream directory(AT_FDCWD, root.c_str());
    if (!directory.isOpen()) return result;
    std::string folder = root.string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    walk.walkOpen(directory, folder == "/" ? std::string() : folder);

    std::sort(walk.files.begin(), walk.files.end(), [](const auto& a, const auto& b) { return composedLess(a.path, b.path); });
    result.status = walk.listingError ? TranscriptSourceStatus::partial : TranscriptSourceStatus::ok;
    result.discovered = walk.stopped ? static_cast<std::int64_t>(maxDiscoveredFiles) + 1 : static_cast<std::int64_t>(walk.files.size());
    result.truncated = result.discovered > static_cast<std::int64_t>(maxDiscoveredFiles);
    result.files = std::move(walk.files);
    return result;
}

std::map<TranscriptUsageProvider, TranscriptDiscoveryResult> discoverTranscripts(const std::vector<TranscriptRoot>& roots,
                                                                               std::int64_t cutoffMs) {
    std::mutex lock;
    std::map<TranscriptUsageProvider, TranscriptDiscoveryResult> results;
    {
        boost::asio::thread_pool queue(std::max<std::size_t>(roots.size(), 1));
        for (const auto& root : roots)
            boost::asio::post(queue, [&lock, &results, root, cutoffMs] {
                TranscriptDiscoveryResult found = enumerateTranscriptFiles(root.folder, root.provider, cutoffMs);
                std::lock_guard guard(lock);
                results[root.provider] = std::move(found);
            });
        queue.join();
    }
    std::lock_guard guard(lock);
    for (TranscriptUsageProvider provider : allTranscriptProviders)
        if (!results.count(provider)) results[provider] = TranscriptDiscoveryResult{provider, TranscriptSourceStatus::unreadable, {}, 0, false};
    return results;
}

}  // namespace tamzil::transcripts
