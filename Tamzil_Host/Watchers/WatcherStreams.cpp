// WatcherRegistry: each root's file event stream, its initial load into the mirror and the handling of every change.
#include "Platform/FileEvents/FileEventStream.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/SystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Files/BeneathRoot.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Project/DirectoryStream.hpp"
#include "Tamzil_Host/Project/GitignoreMatcher.hpp"
#include "Tamzil_Host/Watchers/FolderReadProgress.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <array>
#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

namespace tamzil::watchers {

namespace asio = boost::asio;
namespace flags = platform::FileEventFlags;

namespace {

// The phone knows this text; the cause, when there is one, follows it after ": ".
constexpr const char* streamRefused = "FSEventStreamCreate returned nil";

constexpr std::array<std::string_view, 13> alwaysIgnoredNames = {
    "node_modules", "dist", ".git", ".cache", ".turbo", "coverage", ".swc", ".expo", ".claude", ".codex", ".internal",
    ".cursor", ".next"};
constexpr std::array<std::string_view, 2> alwaysIgnoredPrefixes = {"packages/agent-transformer/logs",
                                                                   "apps/api/chunks/remote-agent-full"};

// Started by a post, never inline: a strand's first dispatch from a pool thread would run the
// coroutine on the caller's thread, holding the caller (a lease's grant) for its walk.
void spawnOnStrandOf(const boost::asio::any_io_executor& pool, boost::asio::awaitable<void> work) {
    boost::asio::post(pool, [pool, work = std::move(work)]() mutable {
        boost::asio::co_spawn(boost::asio::make_strand(pool), std::move(work), boost::asio::detached);
    });
}

bool outsideRoot(const std::string& relative) { return relative.empty() || relative.starts_with(".."); }

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string rootRelative(const std::string& root, const std::string& path) {
    if (path == root) return {};
    const std::string base = root == "/" ? std::string() : root;
    if (path.starts_with(base + "/")) return path.substr(base.size() + 1);
    return files::relativePath(root, path);
}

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

std::shared_ptr<platform::FileEventStream> WatcherRegistry::startEventStream(const HandlePointer& handle) {
    platform::FileEventStream::Options options;
    options.root = handle->rootDir;
    options.skipFolder = [](const std::string& relative) { return isAlwaysIgnored(relative); };
    options.shallowFolders = {".git"};  // HEAD is written there
    options.latency = deps_.timing.eventLatency;
    options.watchLimit = deps_.timing.watchLimit;
    options.walkExecutor = deps_.blockingExecutor;
    const std::weak_ptr<WatcherRegistry> weakSelf = weak_from_this();
    const std::weak_ptr<Handle> weakHandle = handle;
    options.onEvents = [weakSelf, weakHandle](std::vector<platform::FileEvent> events) {
        const auto self = weakSelf.lock();
        if (!self) return;
        self->queueChanges(weakHandle, ChangeWork{std::move(events), Rescan::none});
    };
    options.onOverflow = [weakSelf, weakHandle] {
        const auto self = weakSelf.lock();
        if (!self) return;
        self->queueChanges(weakHandle, ChangeWork{{}, Rescan::overflow});
    };
    // Each hands its news to the pool: they come on the walk and event threads, under no lock of ours.
    const auto onPool = [weakSelf, weakHandle, pool = deps_.blockingExecutor](void (WatcherRegistry::*note)(
                            const HandlePointer&)) {
        return [weakSelf, weakHandle, pool, note] {
            asio::post(pool, [weakSelf, weakHandle, note] {
                const auto self = weakSelf.lock();
                const auto handle = weakHandle.lock();
                if (self && handle) (self.get()->*note)(handle);
            });
        };
    };
    options.onFoldersLeftOut = onPool(&WatcherRegistry::noteFoldersLeftOut);
    options.onRootLost = onPool(&WatcherRegistry::noteRootLost);
    options.onWatchedAgain = [note = onPool(&WatcherRegistry::noteFoldersWatchedAgain)](const std::string&) { note(); };
    options.log = [weakSelf](const std::string& line) {
        if (const auto self = weakSelf.lock()) self->plainLog("[Watch] " + line);
    };
    try {
        return platform::FileEventStream::start(deps_.ioExecutor, std::move(options));
    } catch (const platform::InotifyWatchLimit::Reached& error) {
        // Not a fault of the host: the watch can be had once another ends.
        plainLog("[Watch " + handle->rootDir + "] file event stream failed: " + error.description());
        throw host::BrokerError::application(std::string(streamRefused) + ": " + error.description() + "; " +
                                                 handle->rootDir + " cannot be watched until another watch ends",
                                             bus::BusErrorCode::unavailable);
    } catch (const std::system_error& error) {
        plainLog("[Watch " + handle->rootDir + "] file event stream failed: " + error.what());
        throw host::BrokerError::application(std::string(streamRefused) + ": " + std::strerror(error.code().value()),
                                             bus::BusErrorCode::internalError);
    } catch (const std::exception& error) {
        plainLog("[Watch " + handle->rootDir + "] file event stream failed: " + error.what());
        throw host::BrokerError::application(streamRefused, bus::BusErrorCode::internalError);
    }
}

// On the pool, beside the change handling rather than ahead of it on the registry's queue: a
// load that hangs in one folder holds neither this root's changes nor any other root's. What a
// change stores meanwhile the load leaves (storedDuringLoad). The load is a coroutine on a
// strand of its own: its file reads wait on the disk-work runner without a pool thread.
void WatcherRegistry::queueInitialSync(const HandlePointer& handle) {
    auto load = [](std::weak_ptr<WatcherRegistry> weakSelf, std::weak_ptr<Handle> weakHandle) -> asio::awaitable<void> {
        const auto registry = weakSelf.lock();
        const auto target = weakHandle.lock();
        if (!registry || !target) co_return;
        co_await registry->initialSync(target);
        registry->markInitialSyncComplete(target);
        registry->armUnwatchedRescan(target);  // the mirror now holds what the rounds compare with
    };
    spawnOnStrandOf(deps_.blockingExecutor, load(weak_from_this(), handle));
}

bool WatcherRegistry::isHandleActive(const HandlePointer& handle) {
    std::lock_guard guard(lock_);
    const auto found = handlesByRoot_.find(handle->rootDir);
    return found != handlesByRoot_.end() && found->second == handle && !handle->closing;
}

// The files under the folders in walk order; a folder that cannot be read is noted and the walk goes on.
WatcherRegistry::FolderWalk WatcherRegistry::walkFolders(const HandlePointer& handle,
                                                         const std::vector<std::string>& folders) {
    FolderWalk walk;
    for (const auto& folder : folders) {
        if (walk.ended) break;
        walkFolder(handle, folder, walk);
    }
    return walk;
}

void WatcherRegistry::walkFolder(const HandlePointer& handle, const std::string& folder, FolderWalk& walk) {
    const std::string base = folder == "/" ? std::string() : folder;
    const bool opened = project::forEachDirectoryEntry(folder, [&](std::string_view name, project::EntryKind kind) {
        if (walk.ended) return;
        if (!isHandleActive(handle)) {
            walk.ended = true;
            return;
        }
        const std::string path = base + "/" + std::string(name);
        const std::string relative = rootRelative(handle->rootDir, path);
        if (outsideRoot(relative) || isAlwaysIgnored(relative) || handle->gitignore->isIgnored(path)) return;
        if (kind == project::EntryKind::directory)
            walkFolder(handle, path, walk);
        else
            walk.files.push_back(path);
    });
    if (opened) return;
    const int error = errno;  // of the folder's opening
    if (error == ENOENT || error == ENOTDIR) {
        // Gone meanwhile: nothing of it is missing; the stream reports where it went.
        if (folder == handle->rootDir) walk.rootGone = true;
        return;
    }
    if (walk.firstFailure.empty()) {
        const std::string relative = rootRelative(handle->rootDir, folder);
        walk.firstFailure = (relative.empty() ? "." : relative) + ": " + std::strerror(error);
    }
    walk.unreadFolders.push_back(folder);
}

namespace {

// What one runner step that reads a folder's files hands its caller, kept beside the step's
// thread: a written-off step may still end after its caller has taken what was read.
struct FolderFilesRead : FolderReadProgress<std::optional<files::FileMirror::Snapshot>> {
    std::vector<std::pair<std::size_t, std::string>> failures;
};

// Reads the files one by one on the runner thread, each within a bound of its own, until all are
// read or the step was written off. The first has the step's own bound, its wait for a place
// included, as a step of one file has.
void readFolderFiles(FolderFilesRead& read, const std::string& rootDir, int rootFolder) {
    const std::vector<std::string>& paths = read.paths;  // not changed once the step is handed over
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0 && !host::DiskWorkRunner::renewBound()) return;
        {
            std::lock_guard lock(read.mutex);
            if (read.abandoned) return;
            read.begun = i + 1;
        }
        std::optional<files::FileMirror::Snapshot> snapshot;
        std::string failure;
        try {
            snapshot = files::FileMirror::makeSnapshot(rootDir, rootFolder, paths[i]);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        std::lock_guard lock(read.mutex);
        if (read.abandoned) return;
        if (!failure.empty()) read.failures.emplace_back(i, std::move(failure));
        read.readings[i] = std::move(snapshot);
        read.done = i + 1;
    }
}

// A run of the batch's files that one step reads: those of one folder (up to loadStepFiles), or
// one file alone (a file read again, or the rest of a folder whose step did not answer).
struct LoadUnit {
    std::vector<std::size_t> indexes;
    bool alone = false;
};

// The batch's files as units, in walk order: each run of files of one folder a unit of at most
// stepFiles, and every file from aloneFrom on a unit of its own.
std::deque<LoadUnit> loadUnitsOf(const std::vector<std::string>& paths, std::size_t first, std::size_t count,
                                 std::size_t aloneFrom, std::size_t stepFiles) {
    std::deque<LoadUnit> units;
    std::string folder;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& path = paths[first + i];
        if (first + i >= aloneFrom) {
            units.push_back(LoadUnit{{i}, true});
            continue;
        }
        std::string parent = folderOf(path);
        if (units.empty() || units.back().alone || parent != folder || units.back().indexes.size() >= stepFiles)
            units.push_back(LoadUnit{{}, false});
        units.back().indexes.push_back(i);
        folder = std::move(parent);
    }
    return units;
}

}  // namespace

// Reads one unit of the batch on the disk-work runner. A folder's files are one step with one
// place, each file within its own bound; when a file does not answer it is counted unanswered and
// said, and the folder's files after it come back as units of their own (read four at once, as
// files of a disk that may be hanging), so one hung file costs its bound and the load goes on.
// The same happens to a folder's step that never ran (refused, or no place within its bound):
// each of its files is then tried, and refused or answered, on its own.
asio::awaitable<std::vector<WatcherRegistry::LoadUnitRest>> WatcherRegistry::readLoadUnit(
    const HandlePointer& handle, const std::shared_ptr<const platform::UniqueDescriptor>& rootFolder,
    const std::vector<std::string>& paths, std::size_t first, const std::vector<std::size_t>& indexes, bool alone,
    std::vector<std::optional<files::FileMirror::Snapshot>>& snapshots, std::vector<std::size_t>& unanswered) {
    const auto shown = [&](const std::string& path) {
        const std::string relative = rootRelative(handle->rootDir, path);
        return relative.empty() ? std::string(".") : relative;
    };
    const auto bound = deps_.timing.snapshotReadBound;
    if (alone || indexes.size() == 1) {
        const std::size_t i = indexes.front();
        const std::string& path = paths[first + i];
        host::DiskStep step{path, shown(path), bound};
        auto work = [rootDir = handle->rootDir, rootFolder, path] {
            return files::FileMirror::makeSnapshot(rootDir, rootFolder->get(), path);
        };
        try {
            snapshots[i] = co_await deps_.diskWork->run(std::move(step), std::move(work));
        } catch (const std::exception& error) {
            noteUnanswered(handle, path, error.what());
            unanswered.push_back(i);
        }
        co_return std::vector<LoadUnitRest>{};
    }
    auto read = std::make_shared<FolderFilesRead>();
    for (const std::size_t i : indexes) read->paths.push_back(paths[first + i]);
    read->readings.resize(indexes.size());
    const std::string folder = folderOf(read->paths.front());
    // A walk of the folder rather than one file: steps on its files neither wait for it nor are refused for it.
    host::DiskStep step{folder, shown(folder), bound, true};
    auto work = [read, rootDir = handle->rootDir, rootFolder] { readFolderFiles(*read, rootDir, rootFolder->get()); };
    bool answered = true;
    try {
        co_await deps_.diskWork->run(std::move(step), std::move(work));
    } catch (const std::exception&) {
        answered = false;
    }
    std::vector<std::pair<std::size_t, std::string>> failures;
    std::size_t restFrom = 0;
    bool hung = false;
    {
        std::lock_guard lock(read->mutex);
        read->abandoned = true;
        for (std::size_t k = 0; k < read->done; ++k) snapshots[indexes[k]] = std::move(read->readings[k]);
        failures = std::move(read->failures);
        restFrom = read->done;
        hung = !answered && read->begun > read->done;
    }
    for (const auto& [k, why] : failures) {
        noteUnanswered(handle, read->paths[k], why);
        unanswered.push_back(indexes[k]);
    }
    if (answered) co_return std::vector<LoadUnitRest>{};
    if (hung) {
        const std::string& path = read->paths[restFrom];
        noteUnanswered(handle, path, host::DiskWorkRunner::unansweredText(shown(path), bound));
        unanswered.push_back(indexes[restFrom]);
        ++restFrom;
    }
    co_return std::vector<LoadUnitRest>(indexes.begin() + static_cast<std::ptrdiff_t>(restFrom), indexes.end());
}

// Loads the files in batches; nothing when the root was torn down meanwhile. The files are read on
// the disk-work runner, a folder's files (up to loadStepFiles) in one step, four steps of the root
// at once: a read that does not answer leaves only the loads of roots on its disk waiting, and its
// file is counted unanswered (skipped for the batch) and read again later, each such file (from
// aloneFrom on) in a step of its own. The batch is stored in one write, outside the reads.
asio::awaitable<std::optional<WatcherRegistry::LoadCounts>> WatcherRegistry::loadIntoMirror(
    HandlePointer handle, const std::vector<std::string>& paths, std::size_t aloneFrom) {
    using namespace asio::experimental::awaitable_operators;
    LoadCounts counts;
    const std::size_t batchSize = std::max<std::size_t>(1, deps_.timing.syncBatchSize);
    const auto executor = co_await asio::this_coro::executor;
    for (std::size_t first = 0; first < paths.size(); first += batchSize) {
        if (!isHandleActive(handle)) co_return std::nullopt;
        const std::size_t count = std::min(batchSize, paths.size() - first);
        std::vector<std::optional<files::FileMirror::Snapshot>> snapshots(count);
        std::vector<std::size_t> unanswered;
        // Opened once for the batch, and owned by the reads: a written-off one may end after the load.
        std::shared_ptr<const platform::UniqueDescriptor> rootFolder;
        host::DiskStep rootStep{handle->rootDir, ".", deps_.timing.snapshotReadBound};
        auto openRoot = [rootDir = handle->rootDir] {
            return std::make_shared<const platform::UniqueDescriptor>(files::openRootFolder(rootDir));
        };
        try {
            rootFolder = co_await deps_.diskWork->run(std::move(rootStep), std::move(openRoot));
        } catch (const std::exception& error) {
            noteUnanswered(handle, handle->rootDir, error.what());
            for (std::size_t i = 0; i < count; ++i) unanswered.push_back(i);
        }
        // Each reader takes the next unit until none is left and none is under way (a unit under
        // way may hand back files to read alone); on the load's strand, so no lock.
        std::deque<LoadUnit> units = loadUnitsOf(paths, first, count, aloneFrom, loadStepFiles);
        std::size_t underWay = 0;
        asio::steady_timer unitsChanged(executor, asio::steady_timer::time_point::max());
        const auto reader = [&]() -> asio::awaitable<void> {
            while (rootFolder && rootFolder->get() >= 0) {
                if (units.empty()) {
                    if (underWay == 0) co_return;
                    boost::system::error_code woken;
                    co_await unitsChanged.async_wait(asio::redirect_error(asio::use_awaitable, woken));
                    continue;
                }
                LoadUnit unit = std::move(units.front());
                units.pop_front();
                ++underWay;
                const std::vector<LoadUnitRest> rest = co_await readLoadUnit(
                    handle, rootFolder, paths, first, unit.indexes, unit.alone, snapshots, unanswered);
                --underWay;
                for (auto it = rest.rbegin(); it != rest.rend(); ++it) units.push_front(LoadUnit{{*it}, true});
                if (!rest.empty() || (underWay == 0 && units.empty())) unitsChanged.cancel();
            }
        };
        static_assert(snapshotReaderCount == 4);
        co_await (reader() && reader() && reader() && reader());
        for (const std::size_t i : unanswered) counts.unanswered.push_back(paths[first + i]);
        counts.skipped += unanswered.size();

        if (!isHandleActive(handle)) co_return std::nullopt;  // torn down meanwhile
        std::vector<files::FileMirror::Snapshot> fresh;
        for (std::size_t i = 0; i < count; ++i) {
            auto& snapshot = snapshots[i];
            if (snapshot)
                fresh.push_back(std::move(*snapshot));
            else if (std::find(unanswered.begin(), unanswered.end(), i) == unanswered.end())
                ++counts.skipped;
        }
        if (fresh.empty()) continue;
        co_await storeLoaded(handle, std::move(fresh), counts);
    }
    co_return counts;
}

// Within the write bound, holding no pool thread: a batch files.db does not answer is stored
// behind the load (and the later ones behind it), said once, so the load ends without it.
asio::awaitable<void> WatcherRegistry::storeLoaded(HandlePointer handle, std::vector<files::FileMirror::Snapshot> fresh,
                                                   LoadCounts& counts) {
    const std::size_t size = fresh.size();
    handle->loadBatchesUnstored.fetch_add(1);  // from here the change handling's stores are noted
    bool behind = false;
    {
        std::lock_guard guard(handle->loadWrites.mutex);
        behind = handle->loadWrites.writing;
    }
    if (!behind) {
        const auto batch = std::make_shared<const std::vector<files::FileMirror::Snapshot>>(std::move(fresh));
        std::string why;
        const auto answer = co_await storeLoadBatch(handle, batch, &why);
        if (answer != BatchStore::unanswered) {
            handle->loadBatchesUnstored.fetch_sub(1);
            (answer == BatchStore::stored ? counts.loaded : counts.skipped) += size;
            co_return;
        }
        plainLog("[Watch " + handle->rootDir + "] mirror write of " + std::to_string(size) +
                 " loaded files did not answer: " + why + "; they are stored once it answers");
        fresh = *batch;
    }
    counts.loaded += size;
    queueLoadBatchBehind(handle, std::move(fresh));
}

// A read for the load that did not answer within its bound, or whose disk was refused: said
// once per path, as the runner's error names it.
void WatcherRegistry::noteUnanswered(const HandlePointer& handle, const std::string& path, const std::string& why) {
    if (!isHandleActive(handle)) return;  // torn down: nothing of it is left to read
    const std::string relative = rootRelative(handle->rootDir, path);
    plainLog("[Watch " + handle->rootDir + "] initial sync left " + (relative.empty() ? "." : relative) +
             " unread: " + why);
}

asio::awaitable<void> WatcherRegistry::initialSync(HandlePointer handle) {
    const auto walk = walkFolders(handle, {handle->rootDir});
    if (walk.ended || walk.rootGone) co_return;
    const auto counts = co_await loadIntoMirror(handle, walk.files);
    if (!counts) co_return;
    plainLog("[Watch " + handle->rootDir + "] initial sync done: " + std::to_string(counts->loaded) + " files, " +
             std::to_string(counts->skipped) + " skipped");
    reportUnread(handle, walk, *counts, 1);
}

// Says which folders and files the load left out, and reads them again later while attempts are left.
void WatcherRegistry::reportUnread(const HandlePointer& handle, const FolderWalk& walk, const LoadCounts& counts,
                                   int attempt) {
    if (walk.unreadFolders.empty() && counts.unanswered.empty()) return;
    std::string what = "[Watch " + handle->rootDir + "] initial sync could not read ";
    if (!walk.unreadFolders.empty())
        what += std::to_string(walk.unreadFolders.size()) + " folder(s) (" + walk.firstFailure + ")";
    if (!counts.unanswered.empty())
        what += std::string(walk.unreadFolders.empty() ? "" : " and ") + std::to_string(counts.unanswered.size()) +
                " file(s) in time";
    if (attempt >= deps_.timing.syncAttempts) {
        plainLog(what + "; gave up after " + std::to_string(attempt) + " attempts");
        return;
    }
    plainLog(what + "; reading them again in " + std::to_string(deps_.timing.syncRetryDelay.count()) + " ms (attempt " +
             std::to_string(attempt + 1) + " of " + std::to_string(deps_.timing.syncAttempts) + ")");
    auto timer = std::make_shared<platform::Timer>(deps_.blockingExecutor, "initial sync retry",
                                                   deps_.timing.syncRetryDelay);
    timer->async_wait([weakSelf = weak_from_this(), weakHandle = std::weak_ptr<Handle>(handle), timer,
                       folders = walk.unreadFolders, files = counts.unanswered,
                       attempt](const boost::system::error_code& error) mutable {
        const auto registry = weakSelf.lock();
        const auto target = weakHandle.lock();
        if (error || !registry || !target) return;
        auto again = [](std::shared_ptr<WatcherRegistry> self, HandlePointer handle, std::vector<std::string> folders,
                        std::vector<std::string> files, int attempt) -> asio::awaitable<void> {
            co_await self->readUnreadAgain(std::move(handle), std::move(folders), std::move(files), attempt);
        };
        spawnOnStrandOf(registry->deps_.blockingExecutor,
                        again(registry, target, std::move(folders), std::move(files), attempt + 1));
    });
}

asio::awaitable<void> WatcherRegistry::readUnreadAgain(HandlePointer handle, std::vector<std::string> folders,
                                                       std::vector<std::string> files, int attempt) {
    if (!isHandleActive(handle)) co_return;
    auto walk = walkFolders(handle, folders);
    if (walk.ended || walk.rootGone) co_return;
    const std::size_t filesAsked = files.size();
    const std::size_t firstAsked = walk.files.size();
    walk.files.insert(walk.files.end(), files.begin(), files.end());
    const auto counts = co_await loadIntoMirror(handle, walk.files, firstAsked);
    if (!counts) co_return;
    if (walk.unreadFolders.size() < folders.size() || counts->unanswered.size() < filesAsked)
        plainLog("[Watch " + handle->rootDir + "] initial sync read " +
                 std::to_string(folders.size() - walk.unreadFolders.size()) + " left-out folder(s): " +
                 std::to_string(counts->loaded) + " files, " + std::to_string(counts->skipped) + " skipped");
    reportUnread(handle, walk, *counts, attempt);
}

// Each root's changes are handled in order on a coroutine of its own, one at a time: a read that
// waits on its disk holds that root's changes only, and no pool thread.
void WatcherRegistry::queueChanges(const std::weak_ptr<Handle>& weakHandle, ChangeWork work) {
    const auto handle = weakHandle.lock();
    if (!handle) return;
    {
        std::lock_guard guard(handle->changes.mutex);
        handle->changes.waiting.push_back(std::move(work));
        if (handle->changes.draining) return;
        handle->changes.draining = true;
    }
    auto drain = [](std::shared_ptr<WatcherRegistry> self, HandlePointer target) -> asio::awaitable<void> {
        for (;;) {
            ChangeWork next;
            {
                std::lock_guard guard(target->changes.mutex);
                if (target->changes.waiting.empty()) {
                    target->changes.draining = false;
                    co_return;
                }
                next = std::move(target->changes.waiting.front());
                target->changes.waiting.pop_front();
            }
            if (next.rescan == Rescan::overflow) {
                co_await self->rescan(target, "event queue overflowed");
            } else if (next.rescan == Rescan::rootReturned) {
                target->rescans.pass = UnwatchedPass{};  // the whole root is rescanned
                co_await self->rescan(target, "its watch was made again");
            } else if (next.rescan == Rescan::mirrorListing) {
                co_await self->rescan(target, "the mirror could not be listed");
            } else if (next.rescan == Rescan::mirrorCatchUp) {
                co_await self->rescan(target, "the mirror could not store every change");
            } else if (next.rescan == Rescan::unwatchedRound) {
                co_await self->rescanUnwatchedRound(target);
            } else {
                co_await self->handleFileEvents(target, std::move(next.events));
            }
        }
    };
    spawnOnStrandOf(deps_.blockingExecutor, drain(shared_from_this(), handle));
}

// After lost events: every file whose stored version differs, and every stored file now gone, is handled anew.
asio::awaitable<void> WatcherRegistry::rescan(HandlePointer handle, std::string why) {
    if (!isHandleActive(handle)) co_return;
    plainLog("[Watch " + handle->rootDir + "] " + why + "; rescanning");
    const auto walk = walkFolders(handle, {handle->rootDir});
    if (walk.ended || walk.rootGone) co_return;
    std::set<std::string> present;
    co_await rescanFiles(handle, walk.files, present);
    // Files of a folder that could not be read are not known to be gone.
    const auto unread = [&](const std::string& relative) {
        return std::any_of(walk.unreadFolders.begin(), walk.unreadFolders.end(), [&](const std::string& folder) {
            const std::string prefix = rootRelative(handle->rootDir, folder);
            return prefix.empty() || relative.starts_with(prefix + "/");
        });
    };
    const auto mirrored = co_await mirroredPaths(handle);
    if (!mirrored) {  // which files are gone is found by the next rescan
        retryRescanLater(handle);
        co_return;
    }
    std::vector<std::string> gone;
    for (const auto& relative : *mirrored)
        if (!relative.empty() && !present.contains(relative) && !unread(relative)) gone.push_back(relative);
    for (const auto& relative : gone) co_await handleFileEvent(handle, handle->rootDir + "/" + relative, flags::removed);
}

host::DiskStep WatcherRegistry::changeStep(const std::string& path, const std::string& relative) const {
    return host::DiskStep{path, relative, deps_.timing.snapshotReadBound};
}

bool WatcherRegistry::wantsChangeOf(const HandlePointer& handle, const std::string& path) const {
    const std::string relative = rootRelative(handle->rootDir, path);
    return !outsideRoot(relative) && relative != ".git/HEAD" && !isAlwaysIgnored(relative) &&
           std::filesystem::path(path).filename() != ".gitignore" && !handle->gitignore->isIgnored(path);
}

// On a runner thread: whether the file is there, and its reading unless it is a folder or gone.
WatcherRegistry::FileLook WatcherRegistry::lookAtChange(const std::string& rootDir, const std::string& path,
                                                        std::uint32_t eventFlags) {
    FileLook seen;
    struct stat info {};
    seen.exists = ::lstat(path.c_str(), &info) == 0;
    const bool removed = eventFlags & (flags::removed | flags::renamed);
    if (!(removed && !seen.exists) && !(eventFlags & flags::isDirectory))
        seen.current = files::FileMirror::makeSnapshot(rootDir, path);
    return seen;
}

asio::awaitable<void> WatcherRegistry::handleFileEvent(HandlePointer handle, std::string path, std::uint32_t eventFlags,
                                                       std::optional<EventAhead> ahead) {
    if (!isHandleActive(handle)) co_return;
    const std::string relative = rootRelative(handle->rootDir, path);
    if (outsideRoot(relative)) co_return;
    if (relative == ".git/HEAD") {
        scheduleBranchCheck(handle);
        co_return;
    }
    if (isAlwaysIgnored(relative)) co_return;
    if (std::filesystem::path(path).filename() == ".gitignore")
        handle->gitignore->invalidate(files::standardizePath(std::filesystem::path(path).parent_path().string()));
    if (handle->gitignore->isIgnored(path)) co_return;

    // The file's look and reading, on the disk-work runner within the read bound (or read ahead
    // with its batch): one that does not answer is handled as a read that failed, and said once with its path.
    const bool isDirectory = eventFlags & flags::isDirectory;
    FileLook look;
    std::string unreadWhy;
    if (ahead && ahead->look) {
        look = *ahead->look;
    } else if (ahead && !ahead->unreadWhy.empty()) {
        unreadWhy = ahead->unreadWhy;
    } else {
        try {
            look = co_await deps_.diskWork->run(changeStep(path, relative), [rootDir = handle->rootDir, path, eventFlags] {
                return lookAtChange(rootDir, path, eventFlags);
            });
        } catch (const std::exception& error) {
            unreadWhy = error.what();
        }
    }
    if (!unreadWhy.empty()) {
        if (!isHandleActive(handle)) co_return;
        plainLog("[Watch " + handle->rootDir + "] change of " + relative + " left unread: " + unreadWhy);
    }
    const bool removed = eventFlags & (flags::removed | flags::renamed);
    std::string kind = "update";
    if (removed && !look.exists)
        kind = "delete";
    else if ((eventFlags & flags::created) && !(eventFlags & flags::removed))
        kind = "create";

    std::vector<Lease> leases;
    {
        std::lock_guard guard(lock_);
        leases = handle->leases;
    }
    for (const auto& lease : leases)
        if (lease.ownerRoom) scheduleGitDiffPush(lease.workspace, *lease.ownerRoom, lease.busDeviceId, lease.busUserId);

    // Sent from what the root knows, and stored behind: a mirror that does not answer holds no change.
    const std::optional<files::FileMirror::Snapshot>& current = look.current;
    if (!isHandleActive(handle)) co_return;
    const bool deletion = kind == "delete";
    PendingMirrorWrites::Stored stored;
    // Read ahead with the batch only while still no write is held for the path: one held since is newer.
    const bool storedAhead = ahead && ahead->stored &&
                             handle->pendingWrites->lookup(relative).known == PendingMirrorWrites::Known::no;
    if (storedAhead && (deletion || current))
        stored = *ahead->stored;
    else if (deletion || current)
        stored = co_await storedVersion(handle, relative);
    const auto previous = PendingMirrorWrites::replacedVersion(deletion, current, stored);
    if (const auto write = PendingMirrorWrites::writeFor(handle->rootDir, relative, deletion, current, stored)) {
        auto queued = *write;
        queued.duringLoad = !initialSyncComplete(handle->rootDir);
        queueMirrorWrite(handle, std::move(queued));
    }
    emitChange(kind, relative, isDirectory, current, previous, nowMs(), leases);
}

}  // namespace tamzil::watchers
