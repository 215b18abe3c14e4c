// FileEventStream over inotify: the folder watches, the descriptor's reads and the merge window.
#include "Platform/FileEvents/FileEventStream.hpp"

#include "Platform/FileEvents/StreamLoopParts.hpp"
#include "Platform/Files/DirectoryStream.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

namespace tamzil::platform {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t folderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_ONLYDIR | IN_DONT_FOLLOW;

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

class InotifyStream final : public FileEventStream {
public:
    InotifyStream(asio::any_io_executor executor, Options options)
        : loop_(StreamLoopParts::of(executor, options.walkExecutor ? options.walkExecutor : executor)),
          options_(std::move(options)),
          limit_(options_.watchLimit ? options_.watchLimit : InotifyWatchLimit::ofThisUser()) {
        options_.walkExecutor = {};  // held by the parts alone, which let go of it while its pool stands
    }

    ~InotifyStream() override {
        {
            std::lock_guard guard(tables_);
            forgetAllWatches();
        }
        // Maybe let go of last on the walk pool after the loop ended, or in the loop's end after the pool's.
        loop_->letGo();
    }

    // The root's own watch only: its tree is walked behind (beginWalk).
    void open() {
        resolvedRoot_ = resolvedOnce(options_.root);
        reading_ = limit_->read();
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
        loop_->onLoop().descriptor.assign(fd);
        fd_ = fd;
        const std::weak_ptr<InotifyStream> weak = selfPointer();
        rootWasMountPoint_ = isMountPoint(resolvedRoot_).value_or(false);
        share_ = limit_->join(
            reading_,
            [weak](std::size_t watches, const std::string& why) -> std::size_t {
                const auto self = weak.lock();
                return self ? self->shrinkTo(watches, why) : 0;
            },
            [weak](std::size_t, const std::string& why) {
                if (const auto self = weak.lock()) self->growTo(why);
            });
        try {
            watchRoot();
        } catch (...) {
            share_->leave();
            throw;
        }
    }

    // Refused for the limit, the root teaches it what the host may hold now (an older lesson, or
    // the whole, counted on room the user's other programs have taken since), so its leave and the
    // next stop share only that: cut roots never grow back into the room a root starting meanwhile
    // needs for its own watch.
    void watchRoot() {
        int error = 0;
        if (addWatch(resolvedRoot_, false, &error, true)) return;
        if (error != ENOSPC)
            throw std::system_error(error, std::generic_category(), "inotify_add_watch " + options_.root);
        const std::size_t heldByHost = limit_->held();
        share_->limitMet();
        throw InotifyWatchLimit::Reached("inotify watch limit reached (" + reading_.name + " met with " +
                                         std::to_string(heldByHost) + " watches of this host)");
    }

    void beginReading() {
        loop_->postToStrand([self = selfPointer()] { self->waitForEvents(); });
    }

    // The tree below the root, folder by folder on at most walkLanes threads of the walk executor:
    // a folder whose listing hangs holds one of them, and the other goes on with the rest.
    void beginWalk() {
        {
            std::lock_guard guard(walkLock_);
            pendingFolders_.push_back(PendingFolder{resolvedRoot_, ""});
        }
        startLanes();
    }

    bool walking() const override { return walking_; }

    // Never waits for a watch being made: that look-up runs without the table lock. The descriptor
    // closes once the last of them has returned, so none is made on a number reused meanwhile.
    void stop() override {
        stopped_ = true;
        // A callback under way on another thread ends first, so none runs once this returns.
        { std::lock_guard turn(callbacks_); }
        std::lock_guard guard(tables_);  // a walk in progress adds no watch after them
        forgetAllWatches();
        if (addsInFlight_ == 0) closeDescriptorOnLoop();
        else closeWhenAddsEnd_ = true;
    }

    void closeDescriptorOnLoop() {
        loop_->postToStrand([self = selfPointer()] {
            auto& parts = self->loop_->onLoop();
            parts.window.cancel();
            boost::system::error_code ignored;
            parts.descriptor.close(ignored);
        });
    }

    std::size_t watchCount() const override { return watchTotal_; }

    // The cut folders with none of their own ancestors cut (a cut folder's tree is unwatched whole).
    std::vector<std::string> unwatchedFolders() const override {
        std::lock_guard guard(tables_);
        std::vector<std::string> folders;
        for (const auto& path : cut_) {
            bool belowAnother = false;
            for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0 && !belowAnother;
                 slash = path.rfind('/', slash - 1))
                belowAnother = cut_.contains(path.substr(0, slash));
            if (!belowAnother) folders.push_back(reported(path));
        }
        return folders;
    }

    bool rootLost() const override { return rootLost_; }

    bool rootAnswersAgain() const override {
        const auto mountPoint = isMountPoint(resolvedRoot_);
        return mountPoint && *mountPoint == rootWasMountPoint_;
    }

    void watchAgain() override {
        if (stopped_) return;
        {
            std::lock_guard guard(tables_);
            if (fd_ < 0) return;
            // The kernel may have ended them already (an unmount); those it did not, end here.
            for (const auto& [wd, watch] : watchesByDescriptor_) ::inotify_rm_watch(fd_, wd);
            share_->giveBack(watchesByDescriptor_.size());
            watchesByDescriptor_.clear();
            pathToDescriptor_.clear();
            cut_.clear();
            watchTotal_ = 0;
        }
        share_->walkAgain();
        watchRoot();
        rootLost_ = false;
        walking_ = true;
        shallowWatched_ = false;
        beginWalk();
    }

private:
    struct Watch {
        std::string path;  // under the resolved root
        bool shallow = false;
    };
    struct PendingFolder {
        std::string path;
        std::string relative;
    };
    static constexpr int walkLanes = 2;

    std::shared_ptr<InotifyStream> selfPointer() { return std::static_pointer_cast<InotifyStream>(shared_from_this()); }

    // The root's symbolic links resolved (the root itself may be one); links below it are never followed.
    static std::string resolvedOnce(const std::string& root) {
        std::unique_ptr<char, decltype(&::free)> resolved(::realpath(root.c_str(), nullptr), &::free);
        if (!resolved) throw std::system_error(errno, std::generic_category(), "realpath " + root);
        return resolved.get();
    }

    std::string relativeOf(const std::string& path) const {
        if (path == resolvedRoot_) return {};
        const std::size_t skip = resolvedRoot_ == "/" ? 1 : resolvedRoot_.size() + 1;
        return path.substr(skip);
    }

    // The path as callers know it: under the root they gave.
    std::string reported(const std::string& path) const {
        const std::string relative = relativeOf(path);
        return relative.empty() ? options_.root : joined(options_.root, relative);
    }

    // True when the folder is watched now. Any thread: the tables are guarded. The root's own
    // watches (`own`, and shallow ones) pass by its fair part: only the limit refuses them.
    bool addWatch(const std::string& path, bool shallow, int* failure = nullptr, bool own = false) {
        int error = 0;
        std::string limitMet;  // what a refusal for the limit tells the log
        std::size_t part = 0;  // and the most the root may hold then
        bool kernelRefused = false;
        {
            std::unique_lock guard(tables_);
            if (pathToDescriptor_.contains(path)) return true;
            if (fd_ < 0 || stopped_) return false;
            switch (share_->take(own || shallow)) {
            case InotifyWatchLimit::Share::Verdict::partMet:
                error = ENOSPC;
                limitMet = share_->partMet(&part);
                break;
            case InotifyWatchLimit::Share::Verdict::limitMet:
                error = ENOSPC;
                kernelRefused = true;
                break;
            case InotifyWatchLimit::Share::Verdict::granted: {
                // The kernel's look-up of the folder waits on its disk: not under the lock, which
                // the event thread takes for every event.
                const int fd = fd_;
                ++addsInFlight_;
                guard.unlock();
                const int wd = ::inotify_add_watch(fd, path.c_str(), folderMask);
                error = errno;
                guard.lock();
                const bool forgotten = endAddLocked(fd, wd, path);
                if (wd >= 0 && !forgotten) {
                    // The same folder reached by another path: the kernel gave its watch again.
                    if (watchesByDescriptor_.contains(wd)) share_->giveBack(1);
                    watchesByDescriptor_[wd] = Watch{path, shallow};
                    pathToDescriptor_[path] = wd;
                    cut_.erase(path);
                    watchTotal_ = watchesByDescriptor_.size();
                    return true;
                }
                share_->giveBack(1);
                if (forgotten) return false;
                kernelRefused = error == ENOSPC;
                break;
            }
            }
            if (error == ENOSPC && !own && !shallow) cut_.insert(path);
        }
        if (failure) *failure = error;
        // Without the table lock: sharing again shrinks this root too.
        if (kernelRefused && !own) limitMet = share_->limitMet(&part);
        if (!limitMet.empty()) noteWatchLimit(limitMet, part);
        return false;
    }

    // Under the table lock, as a watch made without it returns: true when the stream stopped or the
    // folder's tree was let go meanwhile, and the watch (if made) is removed again.
    bool endAddLocked(int fd, int wd, const std::string& path) {
        const bool forgotten = fd_ != fd || std::any_of(removedWhileAdding_.begin(), removedWhileAdding_.end(),
                                                        [&](const std::string& folder) { return within(path, folder); });
        if (forgotten && wd >= 0) ::inotify_rm_watch(fd, wd);
        if (--addsInFlight_ == 0) {
            removedWhileAdding_.clear();
            if (closeWhenAddsEnd_) {
                closeWhenAddsEnd_ = false;
                closeDescriptorOnLoop();
            }
        }
        return forgotten;
    }

    static bool within(const std::string& path, const std::string& folder) {
        return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
    }

    // Keeps at most `watches`, the newest going first (never the root's own); any thread. Asked
    // for this root's own refusal (`why` empty), on the walk that met it. Asked by another root,
    // it never waits there for this root's lock, which a watch being made on a disk that does not
    // answer may hold: it is then done on the walk executor.
    std::size_t shrinkTo(std::size_t watches, const std::string& why) {
        std::size_t given = 0;
        if (why.empty()) {
            std::lock_guard guard(tables_);
            return dropNewestWatches(watches);
        }
        {
            std::unique_lock guard(tables_, std::try_to_lock);
            if (!guard.owns_lock()) {
                loop_->postToWalkLane([self = selfPointer(), watches, why] {
                    {
                        std::lock_guard later(self->tables_);
                        self->dropNewestWatches(watches);
                    }
                    if (!why.empty()) self->noteWatchLimit(why, watches);
                });
                return 0;
            }
            given = dropNewestWatches(watches);
        }
        if (!why.empty()) noteWatchLimit(why, watches);
        return given;
    }

    // Under the table lock.
    std::size_t dropNewestWatches(std::size_t watches) {
        std::size_t given = 0;
        {
            if (fd_ < 0) return 0;
            for (auto it = watchesByDescriptor_.end();
                 watchesByDescriptor_.size() > watches && it != watchesByDescriptor_.begin();) {
                --it;
                if (it->second.shallow || it->second.path == resolvedRoot_) continue;
                ::inotify_rm_watch(fd_, it->first);
                pathToDescriptor_.erase(it->second.path);
                cut_.insert(it->second.path);
                it = watchesByDescriptor_.erase(it);
                ++given;
            }
            share_->giveBack(given);
            watchTotal_ = watchesByDescriptor_.size();
        }
        return given;
    }

    // Under the table lock: every watch removed and counted back, the descriptor left for the strand to close.
    void forgetAllWatches() {
        if (fd_ < 0) return;
        for (const auto& [wd, watch] : watchesByDescriptor_) ::inotify_rm_watch(fd_, wd);
        if (share_) {
            share_->giveBack(watchesByDescriptor_.size());
            share_->leave();
        }
        watchesByDescriptor_.clear();
        pathToDescriptor_.clear();
        watchTotal_ = 0;
        fd_ = -1;
    }

    // Said again each time the root's part is another: the line always names the part of the moment.
    void noteWatchLimit(const std::string& limitMet, std::size_t part) {
        toOwner([&] {
            if (options_.onFoldersLeftOut) options_.onFoldersLeftOut();
        });
        {
            std::lock_guard guard(logLock_);
            if (loggedPart_ == part) return;
            loggedPart_ = part;
        }
        toOwner([&] {
            if (options_.log)
                options_.log("inotify watch limit reached (" + limitMet + ") under " + options_.root +
                             "; folders beyond it are not watched");
        });
    }

    // Another root went: this one may hold more now (`why` says how many), and walks its tree again to take back
    // what was cut, on the walk strand; the caller then rescans what those folders hid.
    void growTo(const std::string& why) {
        loop_->postToWalks([self = selfPointer(), why] {
            if (self->stopped_) return;
            {
                // A cut after this one is said again, whatever its part.
                std::lock_guard guard(self->logLock_);
                self->loggedPart_ = SIZE_MAX;
            }
            self->toOwner([&] {
                if (self->options_.log)
                    self->options_.log("inotify watch limit shared again (" + why + ") under " + self->options_.root +
                                       "; folders it left out are watched again as far as it allows");
            });
            self->addTree(self->resolvedRoot_, "", nullptr);
            self->share_->walkEnded();
            self->loop_->postToStrand([self, why] {
                self->toOwner([&] {
                    if (self->options_.onWatchedAgain)
                        self->options_.onWatchedAgain("its part of the inotify watch limit grew (" + why + ")");
                });
            });
        });
    }

    // Whether the folder is the root of a file system of its own (its parent is on another);
    // nothing when it is no folder or does not answer.
    static std::optional<bool> isMountPoint(const std::string& folder) {
        struct stat own {};
        if (::stat(folder.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return std::nullopt;
        struct stat parent {};
        if (folder == "/" || ::stat((folder + "/..").c_str(), &parent) != 0) return true;
        return own.st_dev != parent.st_dev;
    }

    // The type the listing gives; only when it gives none is the entry's own status read (links not followed).
    static bool isFolderEntry(const dirent& entry, const std::string& path) {
        if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    // The subfolders of `folder` that are not ruled out; with `reports`, every entry found is
    // collected as created (it appeared before its folder was watched).
    std::vector<PendingFolder> listFolder(const PendingFolder& folder, std::vector<FileEvent>* reports) {
        std::vector<PendingFolder> subfolders;
        if (stopped_) return subfolders;
        DirectoryStream listing(folder.path);
        while (const dirent* entry = listing.next()) {
            const std::string name = entry->d_name;
            const std::string path = joined(folder.path, name);
            const std::string childRelative = folder.relative.empty() ? name : folder.relative + "/" + name;
            const bool isFolder = isFolderEntry(*entry, path);
            if (reports)
                reports->push_back(FileEvent{path, FileEventFlags::created | (isFolder ? FileEventFlags::isDirectory : 0)});
            if (isFolder && !(options_.skipFolder && options_.skipFolder(childRelative)))
                subfolders.push_back(PendingFolder{path, childRelative});
        }
        return subfolders;
    }

    // Watches every folder below `folder` on the calling thread (a folder that appears later).
    void addTree(const std::string& folder, const std::string& relative, std::vector<FileEvent>* reports) {
        for (const auto& subfolder : listFolder(PendingFolder{folder, relative}, reports))
            if (addWatch(subfolder.path, false)) addTree(subfolder.path, subfolder.relative, reports);
    }

    void startLanes() {
        for (;;) {
            {
                std::lock_guard guard(walkLock_);
                if (lanes_ >= walkLanes || pendingFolders_.empty()) return;
                ++lanes_;
            }
            if (loop_->postToWalkLane([self = selfPointer()] { self->runLane(); })) continue;
            std::lock_guard guard(walkLock_);  // the loop or the pool ended: no lane runs again
            --lanes_;
            return;
        }
    }

    void runLane() {
        if (!shallowWatched_.exchange(true))
            for (const auto& shallow : options_.shallowFolders) {
                const std::string path = joined(resolvedRoot_, shallow);
                struct stat info {};
                if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) addWatch(path, true);
            }
        for (;;) {
            PendingFolder folder;
            {
                std::lock_guard guard(walkLock_);
                if (stopped_ || pendingFolders_.empty()) {
                    if (stopped_) pendingFolders_.clear();
                    if (--lanes_ == 0) endWalk();
                    return;
                }
                folder = std::move(pendingFolders_.front());
                pendingFolders_.pop_front();
            }
            std::vector<PendingFolder> watched;
            for (auto& subfolder : listFolder(folder, nullptr))
                if (addWatch(subfolder.path, false)) watched.push_back(std::move(subfolder));
            {
                std::lock_guard guard(walkLock_);
                for (auto& subfolder : watched) pendingFolders_.push_back(std::move(subfolder));
            }
            startLanes();
        }
    }

    // Under the walk lock, by the last lane.
    void endWalk() {
        if (!walking_.exchange(false)) return;
        share_->walkEnded();
        if (options_.onWalkEnded)
            loop_->postToStrand([self = selfPointer()] {
                self->toOwner([&] { self->options_.onWalkEnded(); });
            });
    }

    // A folder that appeared: watched and walked on the walk strand, its entries then reported.
    void followNewFolder(const std::string& path, const std::string& relative) {
        loop_->postToWalks([self = selfPointer(), path, relative] {
            if (self->options_.skipFolder && self->options_.skipFolder(relative)) return;
            if (!self->addWatch(path, false)) return;
            std::vector<FileEvent> found;
            self->addTree(path, relative, &found);
            if (found.empty()) return;
            self->loop_->postToStrand([self, found = std::move(found)] {
                if (self->stopped_) return;
                for (const auto& event : found) self->note(event.path, event.flags);
            });
        });
    }

    // Folders made while events were lost were never watched; the caller rescans after the walk.
    void recoverFromOverflow() {
        loop_->postToWalks([self = selfPointer()] {
            self->addTree(self->resolvedRoot_, "", nullptr);
            self->loop_->postToStrand([self] {
                self->toOwner([&] {
                    if (self->options_.onOverflow) self->options_.onOverflow();
                });
            });
        });
    }

    // On the walk strand, so it follows any walk of the same folder that started before.
    void forgetTree(const std::string& folder) {
        loop_->postToWalks([self = selfPointer(), folder] { self->removeTree(folder); });
    }

    void removeTree(const std::string& folder) {
        std::lock_guard guard(tables_);
        if (addsInFlight_ > 0) removedWhileAdding_.push_back(folder);
        for (auto it = watchesByDescriptor_.begin(); it != watchesByDescriptor_.end();) {
            const auto& path = it->second.path;
            if (path == folder || path.starts_with(folder + "/")) {
                if (fd_ >= 0) ::inotify_rm_watch(fd_, it->first);
                cut_.erase(path);
                share_->giveBack(1);
                pathToDescriptor_.erase(path);
                it = watchesByDescriptor_.erase(it);
            } else {
                ++it;
            }
        }
        watchTotal_ = watchesByDescriptor_.size();
    }

    void waitForEvents() {
        if (stopped_) return;
        loop_->onLoop().descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               [self = selfPointer()](const boost::system::error_code& error) {
                                   if (error || self->stopped_) return;
                                   self->readAvailable();
                                   self->waitForEvents();
                               });
    }

    void readAvailable() {
        alignas(inotify_event) char buffer[65'536];
        for (;;) {
            const ssize_t n = ::read(loop_->onLoop().descriptor.native_handle(), buffer, sizeof buffer);
            if (n <= 0) return;  // EAGAIN: drained
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                handle(*event);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    // The watch of a descriptor; with `forget`, its entry is dropped (the kernel removed the watch).
    std::optional<Watch> watchOf(int wd, bool forget) {
        std::lock_guard guard(tables_);
        const auto found = watchesByDescriptor_.find(wd);
        if (found == watchesByDescriptor_.end()) return std::nullopt;
        Watch watch = found->second;
        if (forget) {
            share_->giveBack(1);
            pathToDescriptor_.erase(found->second.path);
            watchesByDescriptor_.erase(found);
            watchTotal_ = watchesByDescriptor_.size();
        }
        return watch;
    }

    void handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            recoverFromOverflow();
            return;
        }
        const auto watch = watchOf(event.wd, event.mask & IN_IGNORED);
        if (watch && (event.mask & IN_IGNORED) && watch->path == resolvedRoot_) noteRootLost();
        if (!watch || (event.mask & IN_IGNORED)) return;
        if (event.len == 0) return;  // about the watched folder itself; its parent reports it
        const std::string path = joined(watch->path, event.name);
        const bool isFolder = event.mask & IN_ISDIR;
        std::uint32_t flags = isFolder ? FileEventFlags::isDirectory : 0;
        if (event.mask & IN_CREATE) flags |= FileEventFlags::created;
        if (event.mask & IN_DELETE) flags |= FileEventFlags::removed;
        if (event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) flags |= FileEventFlags::renamed;
        if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= FileEventFlags::modified;
        note(path, flags);
        if (!isFolder || watch->shallow) return;
        if (event.mask & IN_MOVED_FROM) {
            forgetTree(path);
        } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            const std::string relative = relativeOf(path);
            const auto& shallowFolders = options_.shallowFolders;
            if (std::find(shallowFolders.begin(), shallowFolders.end(), relative) != shallowFolders.end()) {
                // A repository made after the stream started: watched on the walk strand, as a
                // look-up of a folder is disk work.
                loop_->postToWalks([self = selfPointer(), path] { self->addWatch(path, true); });
                return;
            }
            followNewFolder(path, relative);
        }
    }

    // The kernel ended the root's own watch: its file system went (IN_UNMOUNT comes first) or its folder did.
    void noteRootLost() {
        if (stopped_ || rootLost_.exchange(true)) return;
        toOwner([&] {
            if (options_.log)
                options_.log("the watch of " + options_.root +
                             " ended: its file system was unmounted or its folder removed; it is watched again once "
                             "its path answers");
            if (options_.onRootLost) options_.onRootLost();
        });
    }

    // Runs the owner's callbacks unless the stream stopped, under the turn a stop waits for: none
    // runs once stop has returned, so nothing the owner let go of after it is reached. A callback
    // may stop its own stream (the turn is taken again on the same thread).
    template <class Call>
    void toOwner(Call&& call) {
        std::lock_guard turn(callbacks_);
        if (!stopped_) call();
    }

    void note(const std::string& path, std::uint32_t flags) {
        const auto [at, added] = pendingIndex_.try_emplace(path, pending_.size());
        if (added)
            pending_.push_back(FileEvent{path, flags});
        else
            pending_[at->second].flags |= flags;
        if (windowOpen_) return;
        windowOpen_ = true;
        auto& window = loop_->onLoop().window;
        window.expires_after(options_.latency);
        window.async_wait([self = selfPointer()](const boost::system::error_code& error) {
            self->windowOpen_ = false;
            if (error || self->stopped_) return;
            self->deliver();
        });
    }

    void deliver() {
        auto batch = std::move(pending_);
        pending_.clear();
        pendingIndex_.clear();
        for (auto& event : batch) event.path = reported(event.path);
        if (batch.empty() || !options_.onEvents) return;
        toOwner([&] { options_.onEvents(std::move(batch)); });
    }

    const std::shared_ptr<StreamLoopParts> loop_;  // its strands, descriptor and merge window
    Options options_;
    const std::shared_ptr<InotifyWatchLimit> limit_;
    InotifyWatchLimit::Reading reading_;
    std::unique_ptr<InotifyWatchLimit::Share> share_;  // this root's part of the limit
    std::string resolvedRoot_;
    bool windowOpen_ = false;
    std::atomic<bool> stopped_{false};
    // Held while an owner's callback runs; a stop waits for it.
    std::recursive_mutex callbacks_;
    std::atomic<bool> rootLost_{false};
    // The part the last limit line named (SIZE_MAX: none said yet).
    std::mutex logLock_;
    std::size_t loggedPart_ = SIZE_MAX;
    // Guards the watch tables, the cut folders and the descriptor number,
    // which walks use from the walk strand.
    mutable std::mutex tables_;
    int fd_ = -1;
    // Watches being made without the lock; the descriptor's close waits for them, and folders let
    // go meanwhile are remembered so that a watch made below them is removed as it returns.
    int addsInFlight_ = 0;
    bool closeWhenAddsEnd_ = false;
    std::vector<std::string> removedWhileAdding_;
    bool rootWasMountPoint_ = false;
    // Folders found but not watched for the limit (refused, or given back): nothing below them is.
    std::set<std::string> cut_;
    // The start's walk: folders to list, the lanes listing them.
    std::mutex walkLock_;
    std::deque<PendingFolder> pendingFolders_;
    int lanes_ = 0;
    std::atomic<bool> walking_{true};
    std::atomic<bool> shallowWatched_{false};
    // By descriptor: the kernel numbers watches upwards, so the last are the newest.
    std::map<int, Watch> watchesByDescriptor_;
    std::unordered_map<std::string, int> pathToDescriptor_;
    std::atomic<std::size_t> watchTotal_{0};
    std::vector<FileEvent> pending_;
    std::unordered_map<std::string, std::size_t> pendingIndex_;
};

}  // namespace

std::shared_ptr<FileEventStream> FileEventStream::start(asio::any_io_executor executor, Options options) {
    auto stream = std::make_shared<InotifyStream>(std::move(executor), std::move(options));
    stream->open();
    stream->beginReading();
    stream->beginWalk();
    return stream;
}

}  // namespace tamzil::platform
