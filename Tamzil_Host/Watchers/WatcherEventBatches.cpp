// WatcherRegistry: a batch of file events read ahead in a step a folder and one read of the mirror, then handled in order.
#include "Platform/FileEvents/FileEventStream.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Watchers/FolderReadProgress.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::watchers {

namespace asio = boost::asio;

namespace {

// A folder's looks taken in one step, with each file's event flags.
struct FolderLooks : FolderReadProgress<WatcherRegistry::FileLook> {
    std::vector<std::uint32_t> flags;
};

}  // namespace

// A batch of one file's events, or one that changes a .gitignore (which rules the later events
// in), or one during the first load (whose writes land beside it) is handled event by event.
// Otherwise each file's first event of the batch is read ahead: a step a folder (up to
// loadStepFiles), each file within its own bound, and one read of the mirror for their stored
// versions; the events are then handled in order as before, a file's later events of the batch
// reading afresh.
asio::awaitable<void> WatcherRegistry::handleFileEvents(HandlePointer handle, std::vector<platform::FileEvent> events) {
    std::map<std::size_t, EventAhead> ahead;
    const bool changesRules = std::any_of(events.begin(), events.end(), [](const platform::FileEvent& event) {
        return std::filesystem::path(event.path).filename() == ".gitignore";
    });
    if (events.size() > 1 && !changesRules && initialSyncComplete(handle->rootDir) && isHandleActive(handle))
        ahead = co_await readEventsAhead(handle, events);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto found = ahead.find(i);
        std::optional<EventAhead> read;
        if (found != ahead.end()) read = std::move(found->second);
        co_await handleFileEvent(handle, events[i].path, events[i].flags, std::move(read));
    }
}

asio::awaitable<std::map<std::size_t, WatcherRegistry::EventAhead>> WatcherRegistry::readEventsAhead(
    HandlePointer handle, const std::vector<platform::FileEvent>& events) {
    std::map<std::string, std::vector<std::pair<std::size_t, std::string>>> byFolder;
    std::map<std::string, std::vector<std::uint32_t>> flagsByFolder;
    std::set<std::string> seen;
    std::size_t wanted = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const platform::FileEvent& event = events[i];
        if (!seen.insert(event.path).second || (event.flags & platform::FileEventFlags::isDirectory)) continue;
        if (!wantsChangeOf(handle, event.path)) continue;
        const std::string folder = folderOf(event.path);
        byFolder[folder].emplace_back(i, event.path);
        flagsByFolder[folder].push_back(event.flags);
        ++wanted;
    }
    std::map<std::size_t, EventAhead> ahead;
    if (wanted < 2) co_return ahead;
    for (auto& [folder, folderFiles] : byFolder) {
        const std::vector<std::uint32_t>& folderFlags = flagsByFolder[folder];
        for (std::size_t begin = 0; begin < folderFiles.size(); begin += loadStepFiles) {
            const std::size_t end = std::min(folderFiles.size(), begin + loadStepFiles);
            std::vector<std::pair<std::size_t, std::string>> run(folderFiles.begin() + begin, folderFiles.begin() + end);
            std::vector<std::uint32_t> runFlags(folderFlags.begin() + begin, folderFlags.begin() + end);
            co_await lookAheadInFolder(handle, folder, std::move(run), std::move(runFlags), ahead);
        }
    }
    std::vector<std::pair<std::size_t, std::string>> relatives;
    for (const auto& [index, read] : ahead)
        if (read.look && (read.look->current || !read.look->exists))
            relatives.emplace_back(index, rootRelative(handle->rootDir, events[index].path));
    co_await storedVersionsAhead(handle, std::move(relatives), ahead);
    co_return ahead;
}

asio::awaitable<void> WatcherRegistry::storedVersionsAhead(HandlePointer handle,
                                                           std::vector<std::pair<std::size_t, std::string>> relatives,
                                                           std::map<std::size_t, EventAhead>& ahead) {
    std::vector<std::string> paths;
    for (const auto& relative : relatives) paths.push_back(relative.second);
    const auto stored = co_await storedVersions(handle, std::move(paths));
    for (const auto& [index, relative] : relatives)
        if (const auto found = stored.find(relative); found != stored.end()) ahead[index].stored = found->second;
}

asio::awaitable<void> WatcherRegistry::rescanFiles(HandlePointer handle, const std::vector<std::string>& paths,
                                                   std::set<std::string>& present) {
    for (std::size_t begin = 0; begin < paths.size();) {
        if (!isHandleActive(handle)) co_return;
        const std::string folder = folderOf(paths[begin]);
        std::vector<std::pair<std::size_t, std::string>> folderFiles;
        std::size_t end = begin;
        while (end < paths.size() && folderFiles.size() < loadStepFiles && folderOf(paths[end]) == folder) {
            folderFiles.emplace_back(end, paths[end]);
            ++end;
        }
        std::map<std::size_t, EventAhead> ahead;
        if (folderFiles.size() > 1) {
            const std::vector<std::uint32_t> noFlags(folderFiles.size(), 0);
            co_await lookAheadInFolder(handle, folder, folderFiles, noFlags, ahead);
            std::vector<std::pair<std::size_t, std::string>> relatives;
            for (const auto& [index, read] : ahead)
                if (read.look) relatives.emplace_back(index, rootRelative(handle->rootDir, paths[index]));
            co_await storedVersionsAhead(handle, std::move(relatives), ahead);
        }
        for (std::size_t i = begin; i < end; ++i) {
            present.insert(rootRelative(handle->rootDir, paths[i]));
            const auto found = ahead.find(i);
            std::optional<EventAhead> read;
            if (found != ahead.end()) read = std::move(found->second);
            co_await rescanFile(handle, paths[i], std::move(read));
        }
        begin = end;
    }
}

asio::awaitable<void> WatcherRegistry::rescanFile(HandlePointer handle, std::string path, std::optional<EventAhead> ahead) {
    const std::string relative = rootRelative(handle->rootDir, path);
    std::optional<files::FileMirror::Snapshot> live;
    if (ahead && ahead->look) {
        live = ahead->look->current;
    } else if (ahead && !ahead->unreadWhy.empty()) {
        plainLog("[Watch " + handle->rootDir + "] rescan left " + relative + " unread: " + ahead->unreadWhy);
        co_return;
    } else {
        try {
            live = co_await deps_.diskWork->run(changeStep(path, relative), [rootDir = handle->rootDir, path] {
                return files::FileMirror::makeSnapshot(rootDir, path);
            });
        } catch (const std::exception& error) {
            plainLog("[Watch " + handle->rootDir + "] rescan left " + relative + " unread: " + error.what());
            co_return;
        }
    }
    // The version the feed last sent, stored or still held for the mirror; read ahead only while
    // still no write is held for the path.
    PendingMirrorWrites::Stored stored;
    if (ahead && ahead->stored && handle->pendingWrites->lookup(relative).known == PendingMirrorWrites::Known::no)
        stored = *ahead->stored;
    else
        stored = co_await storedVersion(handle, relative);
    const bool known = stored.known && stored.version && !stored.version->hash.empty();
    if (!live || !known || stored.version->hash != live->hash)
        co_await handleFileEvent(handle, path, known ? platform::FileEventFlags::modified : platform::FileEventFlags::created);
}

// One step on the folder (a walk of it: steps on its files neither wait for it nor are refused
// for it). A file that does not answer is left unread, as one read alone would be; the files
// after it, and all of a step that never ran, are read on their own when their events come.
asio::awaitable<void> WatcherRegistry::lookAheadInFolder(HandlePointer handle, std::string folder,
                                                         std::vector<std::pair<std::size_t, std::string>> folderFiles,
                                                         std::vector<std::uint32_t> eventFlags,
                                                         std::map<std::size_t, EventAhead>& ahead) {
    auto read = std::make_shared<FolderLooks>();
    for (const auto& file : folderFiles) read->paths.push_back(file.second);
    read->flags = std::move(eventFlags);
    read->readings.resize(folderFiles.size());
    const std::string relativeFolder = rootRelative(handle->rootDir, folder);
    const std::string shownFolder = relativeFolder.empty() ? std::string(".") : relativeFolder;
    host::DiskStep step{folder, shownFolder, deps_.timing.snapshotReadBound, true};
    auto work = [read, rootDir = handle->rootDir] {
        for (std::size_t i = 0; i < read->paths.size(); ++i) {
            if (i > 0 && !host::DiskWorkRunner::renewBound()) return;
            {
                std::lock_guard lock(read->mutex);
                if (read->abandoned) return;
                read->begun = i + 1;
            }
            FileLook look = lookAtChange(rootDir, read->paths[i], read->flags[i]);
            std::lock_guard lock(read->mutex);
            if (read->abandoned) return;
            read->readings[i] = std::move(look);
            read->done = i + 1;
        }
    };
    bool answered = true;
    try {
        co_await deps_.diskWork->run(std::move(step), std::move(work));
    } catch (const std::exception&) {
        answered = false;
    }
    std::lock_guard lock(read->mutex);
    read->abandoned = true;
    for (std::size_t i = 0; i < read->done; ++i) ahead[folderFiles[i].first].look = std::move(read->readings[i]);
    if (!answered && read->begun > read->done)
        ahead[folderFiles[read->done].first].unreadWhy = host::DiskWorkRunner::unansweredText(
            rootRelative(handle->rootDir, folderFiles[read->done].second), deps_.timing.snapshotReadBound);
}

}  // namespace tamzil::watchers
