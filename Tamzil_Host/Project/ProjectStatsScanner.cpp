// The statistics scan: a gitignore-aware walk, binary detection, line counts, limits and the cache.
#include "Tamzil_Host/Project/ProjectStatsScanner.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Project/GitignoreMatcher.hpp"
#include "Tamzil_Host/Project/SearchGlob.hpp"
#include "Tamzil_Host/Project/SourceTreeWalker.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace tamzil::project {

namespace {

namespace proto = v1::project;

constexpr std::size_t statsSniffBytes = 8192;

struct FileCount {
    std::int64_t lines = 0;
    std::int64_t bytes = 0;
};

// File names are bytes; the answer's extensions must be UTF-8.
std::string extensionOf(std::string_view relativePath) {
    const auto slash = relativePath.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::string();
    return lowercased(platform::UnicodeText::replacingIllFormedSequences(name.substr(dot + 1)));
}

std::int64_t countLineFeeds(const char* data, std::size_t size) {
    std::int64_t lines = 0;
    const char* end = data + size;
    for (const char* at = data; (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))));
         ++at)
        ++lines;
    return lines;
}

// What stopped a file from being counted.
enum class Uncounted { unreadable, overBudget };

// Lines and size of a text file of at most maxBytes, read in chunks through the workspace
// reader (a FIFO, a device or a link to one is never read, nor waited on); unreadable when it
// holds a NUL early on. Chunks rather than a mapping: a file that shrinks cannot fault the process.
std::variant<FileCount, Uncounted> countTextFile(const std::string& path, std::uint64_t maxBytes) {
    using Reader = platform::WorkspaceFileReader;
    std::optional<Reader::Opened> file;
    try {
        file.emplace(Reader::open(path, maxBytes, Reader::Links::refuse));
    } catch (const Reader::TooLarge&) {
        return Uncounted::overBudget;
    } catch (const std::exception&) {
        return Uncounted::unreadable;
    }
    std::vector<char> buffer(1 << 16);
    FileCount counted;
    for (;;) {
        std::size_t size = 0;
        try {
            size = file->readSome(buffer.data(), buffer.size());
        } catch (const std::exception&) {
            return Uncounted::unreadable;
        }
        if (size == 0) return counted;
        if (counted.bytes < static_cast<std::int64_t>(statsSniffBytes)) {
            const auto sniffed = std::min(size, statsSniffBytes - static_cast<std::size_t>(counted.bytes));
            if (std::memchr(buffer.data(), 0, sniffed)) return Uncounted::unreadable;
        }
        counted.lines += countLineFeeds(buffer.data(), size);
        counted.bytes += static_cast<std::int64_t>(size);
    }
}

}  // namespace

ProjectStatsScanner::ProjectStatsScanner(boost::asio::any_io_executor blockingPool,
                                         std::function<Clock::time_point()> now, Limits limits,
                                         std::shared_ptr<host::DiskWorkRunner> diskWork)
    : pool_(std::move(blockingPool)), now_(std::move(now)), limits_(limits), diskWork_(std::move(diskWork)) {
    if (!diskWork_) diskWork_ = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{});
}

bool ProjectStatsScanner::isBinaryExtension(std::string_view lowercasedExtension) {
    static const std::set<std::string, std::less<>> extensions{
        "png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "bmp", "tiff", "tif", "ico", "icns", "psd", "mp3", "m4a",
        "wav", "aac", "ogg", "flac", "mp4", "mov", "m4v", "webm", "avi", "mkv", "pdf", "zip", "gz", "tgz", "bz2",
        "xz", "7z", "rar", "jar", "aar", "apk", "aab", "ipa", "dmg", "woff", "woff2", "ttf", "otf", "eot", "wasm",
        "o", "a", "so", "dylib", "dll", "exe", "class", "pyc", "car", "nib", "storyboardc", "xcuserstate", "sqlite",
        "db", "realm"};
    return extensions.contains(lowercasedExtension);
}

boost::asio::awaitable<proto::StatsResponse> ProjectStatsScanner::stats(proto::StatsRequest request,
                                                                       std::optional<platform::TimerClock::time_point> startBy) {
    const std::shared_ptr<host::DiskWorkRunner> runner = diskWork_;
    std::string cwd = request.workspace().cwd();
    const std::filesystem::path checked = co_await host::resolveWorkspaceCwd(*runner, std::move(cwd), startBy);
    const std::string root = checked.string();
    if (auto cached = cachedResponse(root)) co_return std::move(*cached);
    const Limits limits = limits_;
    auto work = [root, limits] { return scan(root, limits); };
    proto::StatsResponse response = co_await host::runBlockingWork(pool_, std::move(work), startBy);
    store(root, response);
    co_return response;
}

std::optional<proto::StatsResponse> ProjectStatsScanner::cachedResponse(const std::string& root) {
    std::lock_guard guard(lock_);
    const auto found = cache_.find(root);
    if (found == cache_.end() || found->second.expiresAt <= now_()) return std::nullopt;
    return found->second.response;
}

void ProjectStatsScanner::store(const std::string& root, const proto::StatsResponse& response) {
    std::lock_guard guard(lock_);
    const auto now = now_();
    std::erase_if(cache_, [now](const auto& entry) { return entry.second.expiresAt <= now; });
    if (!cache_.contains(root) && cache_.size() >= cacheCapacity) {
        const auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
            return a.second.expiresAt < b.second.expiresAt;
        });
        cache_.erase(oldest);
    }
    cache_.insert_or_assign(root, Cached{response, now + cacheLifetime});
}

proto::StatsResponse ProjectStatsScanner::scan(const std::string& root, const Limits& limits) {
    const auto started = Clock::now();
    GitignoreResolver gitignore(standardizedPath(root));
    const auto files = SourceTreeWalker::collectAllFiles(
        root, [&gitignore](const std::string&, const std::string& absolute) { return gitignore.isIgnored(absolute); });

    proto::StatsResponse response;
    std::map<std::string, Totals> byExtension;
    std::int64_t bytesRead = 0;
    for (const auto& relative : files) {
        if (response.total_files() >= limits.files || bytesRead >= limits.bytes || Clock::now() - started > limits.time) {
            response.set_partial(true);
            break;
        }
        const std::string absolute = root + "/" + relative;
        if (gitignore.isIgnored(absolute)) continue;
        std::string extension = extensionOf(relative);
        if (isBinaryExtension(extension)) {
            response.set_skipped_files(response.skipped_files() + 1);
            continue;
        }
        const auto outcome = countTextFile(absolute, static_cast<std::uint64_t>(limits.bytes - bytesRead));
        if (const auto* uncounted = std::get_if<Uncounted>(&outcome)) {
            // A file larger than what the scan may still read is passed over, and the answer says so.
            if (*uncounted == Uncounted::overBudget) response.set_partial(true);
            response.set_skipped_files(response.skipped_files() + 1);
            continue;
        }
        const auto* counted = &std::get<FileCount>(outcome);
        Totals& totals = byExtension[std::move(extension)];
        totals.files += 1;
        totals.lines += counted->lines;
        totals.bytes += counted->bytes;
        response.set_total_files(response.total_files() + 1);
        response.set_total_lines(response.total_lines() + counted->lines);
        response.set_total_bytes(response.total_bytes() + counted->bytes);
        bytesRead += counted->bytes;
    }
    for (auto& entry : extensionStats(byExtension)) *response.add_extensions() = std::move(entry);
    response.set_scan_duration_ms(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    return response;
}

std::vector<proto::ExtensionStats> ProjectStatsScanner::extensionStats(const std::map<std::string, Totals>& totals) {
    std::vector<std::pair<std::string, Totals>> sorted(totals.begin(), totals.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.second.lines != b.second.lines ? a.second.lines > b.second.lines : a.first < b.first;
    });
    std::vector<proto::ExtensionStats> entries;
    for (const auto& [extension, counted] : sorted) {
        auto& entry = entries.emplace_back();
        entry.set_extension(extension);
        entry.set_files(counted.files);
        entry.set_lines(counted.lines);
        entry.set_bytes(counted.bytes);
    }
    return entries;
}

}  // namespace tamzil::project
