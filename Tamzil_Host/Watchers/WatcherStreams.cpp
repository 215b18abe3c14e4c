// WatcherRegistry: each root's file event stream, its initial load into the mirror and the handling of every change.
#include "Platform/FileEvents/FileEventStream.hpp"
#include "Platform/SystemLog/SystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/Project/GitignoreMatcher.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <latch>
#include <set>

namespace tamzil::watchers {

namespace asio = boost::asio;
namespace flags = platform::FileEventFlags;

namespace {

constexpr std::array<std::string_view, 13> alwaysIgnoredNames = {
    "node_modules", "dist", ".git", ".cache", ".turbo", "coverage", ".swc", ".expo", ".claude", ".codex", ".internal",
    ".cursor", ".next"};
constexpr std::array<std::string_view, 2> alwaysIgnoredPrefixes = {"packages/agent-transformer/logs",
                                                                   "apps/api/chunks/remote-agent-full"};

std::string rootRelative(const std::string& root, const std::string& path) {
    if (path == root) return {};
    const std::string base = root == "/" ? std::string() : root;
    if (path.starts_with(base + "/")) return path.substr(base.size() + 1);
    return files::relativePath(root, path);
}

bool outsideRoot(const std::string& relative) { return relative.empty() || relative.starts_with(".."); }

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool isAlwaysIgnored(std::string_view relativePath) {
    std::size_t start = 0;
    while (start <= relativePath.size()) {
        const std::size_t end = std::min(relativePath.find('/', start), relativePath.size());
        const std::string_view piece = relativePath.substr(start, end - start);
        if (!piece.empty() &&
            std::find(alwaysIgnoredNames.begin(), alwaysIgnoredNames.end(), piece) != alwaysIgnoredNames.end())
            return true;
        start = end + 1;
    }
    for (const auto prefix : alwaysIgnoredPrefixes)
        if (relativePath == prefix || (relativePath.starts_with(prefix) && relativePath.size() > prefix.size() &&
                                       relativePath[prefix.size()] == '/'))
            return true;
    return false;
}

void WatcherRegistry::startEventStream(const HandlePointer& handle) {
    platform::FileEventStream::Options options;
    options.root = handle->rootDir;
    options.skipFolder = [](const std::string& relative) { return isAlwaysIgnored(relative); };
    options.shallowFolders = {".git"};  // HEAD is written there
    options.latency = deps_.timing.eventLatency;
    options.watchBudget = deps_.timing.watchBudget;
    const std::weak_ptr<WatcherRegistry> weakSelf = weak_from_this();
    const std::weak_ptr<Handle> weakHandle = handle;
    options.onEvents = [weakSelf, weakHandle](std::vector<platform::FileEvent> events) {
        const auto self = weakSelf.lock();
        if (!self) return;
        asio::post(self->queue_, [weakSelf, weakHandle, events = std::move(events)]() mutable {
            if (const auto registry = weakSelf.lock()) registry->onEvents(weakHandle, std::move(events));
        });
    };
    options.onOverflow = [weakSelf, weakHandle] {
        const auto self = weakSelf.lock();
        if (!self) return;
        asio::post(self->queue_, [weakSelf, weakHandle] {
            const auto registry = weakSelf.lock();
            const auto target = weakHandle.lock();
            if (registry && target) registry->rescan(target);
        });
    };
    options.log = [weakSelf](const std::string& line) {
        if (const auto self = weakSelf.lock()) self->plainLog("[Watch] " + line);
    };
    try {
        handle->stream = platform::FileEventStream::start(deps_.ioExecutor, std::move(options));
    } catch (const std::exception& error) {
        plainLog("[Watch " + handle->rootDir + "] file event stream failed: " + error.what());
        throw host::BrokerError::application("FSEventStreamCreate returned nil", bus::BusErrorCode::internalError);
    }
    asio::post(queue_, [weakSelf, weakHandle] {
        const auto registry = weakSelf.lock();
        const auto target = weakHandle.lock();
        if (!registry || !target) return;
        registry->initialSync(target);
        registry->markInitialSyncComplete(target);
    });
}

bool WatcherRegistry::isHandleActive(const HandlePointer& handle) {
    std::lock_guard guard(lock_);
    const auto found = handlesByRoot_.find(handle->rootDir);
    return found != handlesByRoot_.end() && found->second == handle && !handle->closing;
}

// The files of the root in walk order; ended when the root went away meanwhile.
std::vector<std::string> WatcherRegistry::walkRoot(const HandlePointer& handle, bool& ended) {
    std::vector<std::string> paths;
    ended = false;
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(handle->rootDir,
                                                       std::filesystem::directory_options::skip_permission_denied, error);
    if (error) {
        ended = true;  // no walk of the root at all: nothing to load
        return paths;
    }
    for (auto end = std::filesystem::recursive_directory_iterator(); walk != end; walk.increment(error)) {
        if (error) break;
        if (!isHandleActive(handle)) {
            ended = true;
            return {};
        }
        const std::string path = walk->path().string();
        const std::string relative = rootRelative(handle->rootDir, path);
        std::error_code statusError;
        const bool isFolder = walk->symlink_status(statusError).type() == std::filesystem::file_type::directory;
        if (outsideRoot(relative)) continue;
        if (isAlwaysIgnored(relative) || handle->gitignore->isIgnored(path)) {
            if (isFolder) walk.disable_recursion_pending();
            continue;
        }
        if (!isFolder) paths.push_back(path);
    }
    return paths;
}

void WatcherRegistry::initialSync(const HandlePointer& handle) {
    bool ended = false;
    const auto paths = walkRoot(handle, ended);
    if (ended) return;
    std::size_t loaded = 0;
    std::size_t skipped = 0;
    const std::size_t batchSize = std::max<std::size_t>(1, deps_.timing.syncBatchSize);
    for (std::size_t first = 0; first < paths.size(); first += batchSize) {
        if (!isHandleActive(handle)) return;
        const std::size_t count = std::min(batchSize, paths.size() - first);
        std::vector<std::optional<files::FileMirror::Snapshot>> snapshots(count);
        std::latch read(static_cast<std::ptrdiff_t>(count));
        for (std::size_t i = 0; i < count; ++i)
            asio::post(snapshotReaders_, [&, i] {
                snapshots[i] = files::FileMirror::makeSnapshot(handle->rootDir, paths[first + i]);
                read.count_down();
            });
        read.wait();
        std::lock_guard writes(handle->mirrorWrites);
        if (!isHandleActive(handle)) return;  // torn down meanwhile: its rows are gone and must stay gone
        deps_.mirror->beginTransaction();
        for (const auto& snapshot : snapshots) {
            if (!snapshot) {
                ++skipped;
                continue;
            }
            try {
                deps_.mirror->upsert(*snapshot);
                ++loaded;
            } catch (const std::exception& error) {
                ++skipped;
                plainLog("[Watch " + handle->rootDir + "] mirror write failed: " + error.what());
            }
        }
        deps_.mirror->commitTransaction();
    }
    plainLog("[Watch " + handle->rootDir + "] initial sync done: " + std::to_string(loaded) + " files, " +
             std::to_string(skipped) + " skipped");
}

// After lost events: every file whose stored version differs, and every stored file now gone, is handled anew.
void WatcherRegistry::rescan(const HandlePointer& handle) {
    if (!isHandleActive(handle)) return;
    plainLog("[Watch " + handle->rootDir + "] event queue overflowed; rescanning");
    bool ended = false;
    const auto paths = walkRoot(handle, ended);
    if (ended) return;
    std::set<std::string> present;
    for (const auto& path : paths) {
        const std::string relative = rootRelative(handle->rootDir, path);
        present.insert(relative);
        const auto live = files::FileMirror::makeSnapshot(handle->rootDir, path);
        const auto stored = deps_.mirror->record(handle->rootDir, relative);
        if (!live || !stored || stored->current.hash != live->hash) handleFileEvent(handle, path, flags::modified);
    }
    try {
        const auto rows = deps_.mirror->query(handle->rootDir, "SELECT path FROM codebase", {});
        for (const auto& row : rows.rows) {
            const std::string relative = row.value("path", "");
            if (!relative.empty() && !present.contains(relative))
                handleFileEvent(handle, handle->rootDir + "/" + relative, flags::removed);
        }
    } catch (const std::exception& error) {
        plainLog("[Watch " + handle->rootDir + "] rescan could not list mirrored files: " + error.what());
    }
}

void WatcherRegistry::onEvents(const std::weak_ptr<Handle>& weakHandle, std::vector<platform::FileEvent> events) {
    for (const auto& event : events) {
        const auto handle = weakHandle.lock();
        if (!handle) return;
        handleFileEvent(handle, event.path, event.flags);
    }
}

void WatcherRegistry::handleFileEvent(const HandlePointer& handle, const std::string& path, std::uint32_t eventFlags) {
    if (!isHandleActive(handle)) return;
    const std::string relative = rootRelative(handle->rootDir, path);
    if (outsideRoot(relative)) return;
    if (relative == ".git/HEAD") {
        scheduleBranchCheck(handle);
        return;
    }
    if (isAlwaysIgnored(relative)) return;
    if (std::filesystem::path(path).filename() == ".gitignore")
        handle->gitignore->invalidate(files::standardizePath(std::filesystem::path(path).parent_path().string()));
    if (handle->gitignore->isIgnored(path)) return;

    struct stat info {};
    const bool exists = ::lstat(path.c_str(), &info) == 0;
    const bool removed = eventFlags & (flags::removed | flags::renamed);
    std::string kind = "update";
    if (removed && !exists)
        kind = "delete";
    else if ((eventFlags & flags::created) && !(eventFlags & flags::removed))
        kind = "create";
    const bool isDirectory = eventFlags & flags::isDirectory;

    std::vector<Lease> leases;
    {
        std::lock_guard guard(lock_);
        leases = handle->leases;
    }
    for (const auto& lease : leases)
        if (lease.ownerRoom) scheduleGitDiffPush(lease.workspace, *lease.ownerRoom, lease.busDeviceId, lease.busUserId);

    std::optional<files::FileMirror::Snapshot> current;
    std::optional<files::FileMirror::Snapshot> previous;
    if (kind != "delete" && !isDirectory) current = files::FileMirror::makeSnapshot(handle->rootDir, path);
    {
        std::lock_guard writes(handle->mirrorWrites);
        if (!isHandleActive(handle)) return;
        try {
            if (kind == "delete")
                previous = deps_.mirror->markDeleted(handle->rootDir, relative);
            else if (current)
                previous = deps_.mirror->upsert(*current);
        } catch (const std::exception& error) {
            plainLog("[Watch " + handle->rootDir + "] mirror write failed for " + relative + ": " + error.what());
        }
    }
    emitChange(kind, relative, isDirectory, current, previous, nowMs(), leases);
}

}  // namespace tamzil::watchers
