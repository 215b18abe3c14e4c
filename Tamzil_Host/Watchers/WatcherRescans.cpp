// WatcherRegistry: the rescans against the mirror that stand in for watches a root lacks (folders past the watch limit, a root whose watch ended).
#include "Platform/FileEvents/FileEventStream.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/Files/PosixFiles.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Project/DirectoryStream.hpp"
#include "Tamzil_Host/Project/GitignoreMatcher.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tamzil::watchers {

namespace asio = boost::asio;
namespace flags = platform::FileEventFlags;

namespace {

// One entry of a folder listed for a rescan, with the look of a file.
struct ListedEntry {
    std::string name;
    project::EntryKind kind = project::EntryKind::other;
    std::int64_t size = 0;
    std::int64_t modifiedMs = 0;
};

std::vector<ListedEntry> listWithLooks(const std::string& folder) {
    std::vector<ListedEntry> entries;
    const std::string base = folder == "/" ? std::string() : folder;
    const bool opened = project::forEachDirectoryEntry(folder, [&](std::string_view name, project::EntryKind kind) {
        ListedEntry entry{std::string(name), kind};
        if (kind == project::EntryKind::regularFile) {
            if (const auto info = files::statOfLink(base + "/" + entry.name)) {
                entry.size = info->st_size;
                entry.modifiedMs = files::modificationTimeMs(*info);
            }
        }
        entries.push_back(std::move(entry));
    });
    if (!opened) throw std::system_error(errno, std::generic_category(), "cannot list " + folder);
    return entries;
}

std::string rescanRelative(const std::string& root, const std::string& path) {
    if (path == root) return {};
    const std::string base = root == "/" ? std::string() : root;
    return path.starts_with(base + "/") ? path.substr(base.size() + 1) : files::relativePath(root, path);
}

bool isAtOrBelow(const std::string& relative, const std::string& folder) {
    return folder.empty() || relative == folder || relative.starts_with(folder + "/");
}

// "30 s" where the interval is whole seconds, "250 ms" otherwise.
std::string intervalText(std::chrono::milliseconds interval) {
    if (interval.count() % 1000 == 0) return std::to_string(interval.count() / 1000) + " s";
    return std::to_string(interval.count()) + " ms";
}

void spawnRescanOnStrandOf(const asio::any_io_executor& pool, asio::awaitable<void> work) {
    asio::post(pool, [pool, work = std::move(work)]() mutable {
        asio::co_spawn(asio::make_strand(pool), std::move(work), asio::detached);
    });
}

}  // namespace

std::shared_ptr<platform::FileEventStream> WatcherRegistry::streamOf(const HandlePointer& handle) {
    std::lock_guard guard(lock_);
    return handle->stream;
}

// The stream left folders out: they join the next pass, and the rounds begin once the mirror holds the root.
void WatcherRegistry::noteFoldersLeftOut(const HandlePointer& handle) {
    const auto stream = streamOf(handle);
    if (!stream) return;
    const auto folders = stream->unwatchedFolders();
    {
        std::lock_guard guard(handle->rescans.mutex);
        handle->rescans.leftOut.insert(folders.begin(), folders.end());
    }
    armUnwatchedRescan(handle);
}

// Folders that were left out are watched again: what changed in them before is found by a round now.
void WatcherRegistry::noteFoldersWatchedAgain(const HandlePointer& handle) {
    if (!isHandleActive(handle) || !initialSyncComplete(handle->rootDir)) return;
    {
        std::lock_guard guard(handle->rescans.mutex);
        ++handle->rescans.roundsDue;
    }
    queueChanges(handle, ChangeWork{{}, Rescan::unwatchedRound});
}

void WatcherRegistry::armUnwatchedRescan(const HandlePointer& handle, bool passOpen) {
    if (!isHandleActive(handle) || !initialSyncComplete(handle->rootDir)) return;
    const auto stream = streamOf(handle);
    if (!stream) return;
    const auto folders = stream->unwatchedFolders();
    auto& rescans = handle->rescans;
    std::lock_guard guard(rescans.mutex);
    if (rescans.ended || rescans.roundsDue > 0) return;
    if (folders.empty() && rescans.leftOut.empty() && !passOpen) return;
    if (!rescans.announced) {
        rescans.announced = true;
        plainLog("[Watch " + handle->rootDir + "] " + std::to_string(std::max(folders.size(), rescans.leftOut.size())) +
                 " folder(s) past the inotify watch limit are rescanned against the mirror every " +
                 intervalText(deps_.timing.unwatchedRescanInterval) + ", at most " +
                 std::to_string(deps_.timing.unwatchedRescanEntries) + " entries a round");
    }
    ++rescans.roundsDue;  // taken off as the round the timer queues ends
    armRescanTimer(handle, &Handle::Rescans::unwatchedTimer, "unwatched folder rescan",
                   deps_.timing.unwatchedRescanInterval, [](WatcherRegistry& self, const HandlePointer& target) {
                       self.queueChanges(target, ChangeWork{{}, Rescan::unwatchedRound});
                   });
}

void WatcherRegistry::armRescanTimer(const HandlePointer& handle, RescanTimerSlot slot, const char* name,
                                     std::chrono::milliseconds after, RescanTimerFired fired) {
    auto timer = std::make_shared<platform::Timer>(deps_.blockingExecutor, name, after);
    handle->rescans.*slot = timer;
    timer->async_wait([weakSelf = weak_from_this(), weakHandle = std::weak_ptr<Handle>(handle), timer, slot,
                       fired](const boost::system::error_code& error) {
        const auto self = weakSelf.lock();
        const auto target = weakHandle.lock();
        if (error || !self || !target) return;
        {
            std::lock_guard later(target->rescans.mutex);
            if (target->rescans.*slot == timer) (target->rescans.*slot).reset();
        }
        fired(*self, target);
    });
}

// The next round is armed as this one ends, never while it is armed, queued or under way (folders
// noted as left out meanwhile wait for its end): the interval runs between rounds, and none queues
// behind another.
asio::awaitable<void> WatcherRegistry::rescanUnwatchedRound(HandlePointer handle) {
    const bool goesOn = co_await listUnwatchedRound(handle);
    {
        std::lock_guard guard(handle->rescans.mutex);
        --handle->rescans.roundsDue;
    }
    if (goesOn) armUnwatchedRescan(handle, handle->rescans.pass.open);
}

// One round: folders listed and files compared with the mirror until the round's entries are
// spent; the pass goes on in the next round, and once every folder is listed the files the
// mirror still holds under them but the pass did not see are sent as gone.
asio::awaitable<bool> WatcherRegistry::listUnwatchedRound(HandlePointer handle) {
    if (!isHandleActive(handle)) co_return false;
    const auto stream = streamOf(handle);
    // Without its root's watch the root is rescanned whole once it is watched again.
    if (!stream || stream->rootLost()) co_return false;
    auto& pass = handle->rescans.pass;
    if (!pass.open) {
        // Those left out since the last pass began, watched now or not: a folder taken back
        // meanwhile may have changed before its watch was made.
        const auto unwatched = stream->unwatchedFolders();
        std::set<std::string> folders(unwatched.begin(), unwatched.end());
        {
            std::lock_guard guard(handle->rescans.mutex);
            folders.insert(handle->rescans.leftOut.begin(), handle->rescans.leftOut.end());
            handle->rescans.leftOut = std::set<std::string>(unwatched.begin(), unwatched.end());
        }
        if (folders.empty()) co_return false;  // none left out now: the rounds end
        pass = UnwatchedPass{};
        pass.open = true;
        for (const auto& folder : folders) {
            pass.folders.push_back(rescanRelative(handle->rootDir, folder));
            pass.toList.push_back(folder);
        }
    }
    std::size_t entriesLeft = std::max<std::size_t>(1, deps_.timing.unwatchedRescanEntries);
    bool leftUnread = false;
    while (entriesLeft > 0 && !pass.toList.empty()) {
        const std::string folder = std::move(pass.toList.front());
        pass.toList.pop_front();
        --entriesLeft;
        const std::string relative = rescanRelative(handle->rootDir, folder);
        std::vector<ListedEntry> entries;
        try {
            entries = co_await deps_.diskWork->run(changeStep(folder, relative), [folder] { return listWithLooks(folder); });
        } catch (const std::exception& error) {
            if (!isHandleActive(handle)) co_return false;
            // Said as a spell of rounds that leave folders unread begins; a pass that lists them all ends it.
            if (!std::exchange(leftUnread, true) && handle->rescans.folderListings.failed())
                plainLog("[Watch " + handle->rootDir + "] rescan left " + relative + " unread: " + error.what());
            pass.unread.push_back(relative);
            continue;
        }
        const std::string base = folder == "/" ? std::string() : folder;
        for (const auto& entry : entries) {
            if (!isHandleActive(handle)) co_return false;
            entriesLeft -= std::min<std::size_t>(entriesLeft, 1);
            const std::string path = base + "/" + entry.name;
            const std::string entryRelative = rescanRelative(handle->rootDir, path);
            if (isAlwaysIgnored(entryRelative) || handle->gitignore->isIgnored(path)) continue;
            if (entry.kind == project::EntryKind::directory) {
                pass.toList.push_back(path);
            } else if (entry.kind == project::EntryKind::regularFile) {
                pass.present.insert(entryRelative);
                co_await compareWithMirror(handle, path, entry.size, entry.modifiedMs);
            }
        }
    }
    if (pass.toList.empty()) {
        if (const auto failed = pass.unread.empty() ? handle->rescans.folderListings.answered() : 0; failed > 0)
            plainLog("[Watch " + handle->rootDir + "] rescan lists every folder again after " + std::to_string(failed) +
                     " round(s) that left folders unread");
        co_await endUnwatchedPass(handle);
    }
    co_return true;
}

// A file the rescan saw: sent as made when the mirror has none, as changed when its size or time differs.
asio::awaitable<void> WatcherRegistry::compareWithMirror(HandlePointer handle, std::string path, std::int64_t size,
                                                         std::int64_t modifiedMs) {
    const std::string relative = rescanRelative(handle->rootDir, path);
    // The version the feed last sent, stored or still held for the mirror; a mirror that does
    // not answer (said once by the look) leaves the file to the next round.
    const auto stored = co_await storedVersion(handle, relative);
    if (!stored.known) co_return;
    if (!stored.version || stored.version->hash.empty())
        co_await handleFileEvent(handle, path, flags::created);
    else if (stored.version->size != size || stored.version->lastModified != modifiedMs)
        co_await handleFileEvent(handle, path, flags::modified);
}

asio::awaitable<void> WatcherRegistry::endUnwatchedPass(HandlePointer handle) {
    auto pass = std::move(handle->rescans.pass);
    handle->rescans.pass = UnwatchedPass{};
    const auto unread = [&](const std::string& relative) {
        return std::any_of(pass.unread.begin(), pass.unread.end(),
                           [&](const std::string& folder) { return isAtOrBelow(relative, folder); });
    };
    // A listing that does not answer ends the pass; the next round begins another.
    const auto mirrored = co_await mirroredPaths(handle);
    if (!mirrored) co_return;
    std::vector<std::string> gone;
    for (const auto& relative : *mirrored) {
        const bool inPass = std::any_of(pass.folders.begin(), pass.folders.end(),
                                        [&](const std::string& folder) { return isAtOrBelow(relative, folder); });
        if (!relative.empty() && inPass && !pass.present.contains(relative) && !unread(relative))
            gone.push_back(relative);
    }
    const std::string base = handle->rootDir == "/" ? std::string() : handle->rootDir;
    for (const auto& relative : gone) co_await handleFileEvent(handle, base + "/" + relative, flags::removed);
}

// The stream's log line said it; the pass under way is dropped on the return, which rescans the root whole.
void WatcherRegistry::noteRootLost(const HandlePointer& handle) {
    if (!isHandleActive(handle)) return;
    armRootReturnCheck(handle);
}

void WatcherRegistry::armRootReturnCheck(const HandlePointer& handle) {
    auto& rescans = handle->rescans;
    std::lock_guard guard(rescans.mutex);
    if (rescans.ended || rescans.returnTimer) return;
    armRescanTimer(handle, &Handle::Rescans::returnTimer, "watch root return", deps_.timing.rootReturnCheckInterval,
                   [](WatcherRegistry& self, const HandlePointer& target) {
                       spawnRescanOnStrandOf(self.deps_.blockingExecutor, self.checkRootReturn(target));
                   });
}

// The path's look and the new watch are disk steps: a mount that hangs costs only its own bound.
asio::awaitable<void> WatcherRegistry::checkRootReturn(HandlePointer handle) {
    if (!isHandleActive(handle)) co_return;
    const auto stream = streamOf(handle);
    if (!stream || !stream->rootLost()) co_return;
    const host::DiskStep step{handle->rootDir, ".", deps_.timing.snapshotReadBound};
    bool answers = false;
    try {
        answers = co_await deps_.diskWork->run(step, [stream] { return stream->rootAnswersAgain(); });
    } catch (const std::exception&) {
        answers = false;  // still away
    }
    if (answers) {
        try {
            co_await deps_.diskWork->run(step, [stream] {
                stream->watchAgain();
                return true;
            });
        } catch (const std::exception& error) {
            answers = false;
            plainLog("[Watch " + handle->rootDir + "] its path answers again but cannot be watched yet: " + error.what());
        }
    }
    if (!answers) {
        armRootReturnCheck(handle);
        co_return;
    }
    plainLog("[Watch " + handle->rootDir +
             "] its path answers again: watched again; the changes made meanwhile are sent from a rescan against "
             "the mirror");
    queueChanges(handle, ChangeWork{{}, Rescan::rootReturned});
}

void WatcherRegistry::endRescans(const HandlePointer& handle) {
    std::lock_guard guard(handle->rescans.mutex);
    handle->rescans.ended = true;
    if (handle->rescans.unwatchedTimer) handle->rescans.unwatchedTimer->cancel();
    if (handle->rescans.returnTimer) handle->rescans.returnTimer->cancel();
    handle->rescans.unwatchedTimer.reset();
    handle->rescans.returnTimer.reset();
}

}  // namespace tamzil::watchers
