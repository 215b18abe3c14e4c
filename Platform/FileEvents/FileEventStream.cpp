// FileEventStream over inotify: the folder watches, the descriptor's reads and the merge window.
#include "Platform/FileEvents/FileEventStream.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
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
        : strand_(asio::make_strand(std::move(executor))), options_(std::move(options)), descriptor_(strand_),
          window_(strand_) {}

    ~InotifyStream() override {
        boost::system::error_code ignored;
        descriptor_.close(ignored);
    }

    void open() {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
        descriptor_.assign(fd);
        if (!addWatch(options_.root, false))
            throw std::system_error(lastWatchError_, std::generic_category(), "inotify_add_watch " + options_.root);
        addTree(options_.root, "", false);
        for (const auto& shallow : options_.shallowFolders) {
            const std::string path = joined(options_.root, shallow);
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) addWatch(path, true);
        }
    }

    void beginReading() {
        asio::post(strand_, [self = selfPointer()] { self->waitForEvents(); });
    }

    void stop() override {
        stopped_ = true;
        asio::post(strand_, [self = selfPointer()] {
            boost::system::error_code ignored;
            self->window_.cancel();
            self->descriptor_.close(ignored);
        });
    }

    std::size_t watchCount() const override { return watchTotal_; }

private:
    struct Watch {
        std::string path;
        bool shallow = false;
    };

    std::shared_ptr<InotifyStream> selfPointer() { return std::static_pointer_cast<InotifyStream>(shared_from_this()); }

    std::string relativeOf(const std::string& path) const {
        if (path == options_.root) return {};
        const std::size_t skip = options_.root == "/" ? 1 : options_.root.size() + 1;
        return path.substr(skip);
    }

    bool budgetLeft() const { return options_.watchBudget == 0 || watchesByDescriptor_.size() < options_.watchBudget; }

    // True when the folder is watched now.
    bool addWatch(const std::string& path, bool shallow) {
        if (pathToDescriptor_.contains(path)) return true;
        int wd = -1;
        if (budgetLeft()) {
            wd = ::inotify_add_watch(descriptor_.native_handle(), path.c_str(), folderMask);
            lastWatchError_ = errno;
        } else {
            lastWatchError_ = ENOSPC;
        }
        if (wd < 0) {
            if (lastWatchError_ == ENOSPC) noteWatchLimit();
            return false;
        }
        watchesByDescriptor_[wd] = Watch{path, shallow};
        pathToDescriptor_[path] = wd;
        watchTotal_ = watchesByDescriptor_.size();
        return true;
    }

    void noteWatchLimit() {
        if (limitLogged_) return;
        limitLogged_ = true;
        const std::size_t limit = options_.watchBudget ? options_.watchBudget : kernelWatchLimit();
        if (options_.log)
            options_.log("inotify watch limit reached (max_user_watches " + std::to_string(limit) + ") under " +
                         options_.root + "; folders beyond it are not watched");
    }

    // Watches every folder below `folder` that is not ruled out; with `report`, every
    // entry found is announced as created (it appeared before its folder was watched).
    void addTree(const std::string& folder, const std::string& relative, bool report) {
        DIR* directory = ::opendir(folder.c_str());
        if (!directory) return;
        std::vector<std::pair<std::string, std::string>> subfolders;
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = joined(folder, name);
            const std::string childRelative = relative.empty() ? name : relative + "/" + name;
            struct stat info {};
            const bool isFolder = ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            if (report) note(path, FileEventFlags::created | (isFolder ? FileEventFlags::isDirectory : 0));
            if (isFolder && !(options_.skipFolder && options_.skipFolder(childRelative)))
                subfolders.emplace_back(path, childRelative);
        }
        ::closedir(directory);
        for (const auto& [path, childRelative] : subfolders)
            if (addWatch(path, false)) addTree(path, childRelative, report);
    }

    void removeTree(const std::string& folder) {
        for (auto it = watchesByDescriptor_.begin(); it != watchesByDescriptor_.end();) {
            const auto& path = it->second.path;
            if (path == folder || path.starts_with(folder + "/")) {
                ::inotify_rm_watch(descriptor_.native_handle(), it->first);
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
        descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                               [self = selfPointer()](const boost::system::error_code& error) {
                                   if (error || self->stopped_) return;
                                   self->readAvailable();
                                   self->waitForEvents();
                               });
    }

    void readAvailable() {
        alignas(inotify_event) char buffer[65'536];
        for (;;) {
            const ssize_t n = ::read(descriptor_.native_handle(), buffer, sizeof buffer);
            if (n <= 0) return;  // EAGAIN: drained
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                handle(*event);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            addTree(options_.root, "", false);  // folders made meanwhile were never watched
            if (options_.onOverflow) options_.onOverflow();
            return;
        }
        const auto found = watchesByDescriptor_.find(event.wd);
        if (found == watchesByDescriptor_.end()) return;
        if (event.mask & IN_IGNORED) {
            pathToDescriptor_.erase(found->second.path);
            watchesByDescriptor_.erase(found);
            watchTotal_ = watchesByDescriptor_.size();
            return;
        }
        if (event.len == 0) return;  // about the watched folder itself; its parent reports it
        const bool shallow = found->second.shallow;
        const std::string path = joined(found->second.path, event.name);
        const bool isFolder = event.mask & IN_ISDIR;
        std::uint32_t flags = isFolder ? FileEventFlags::isDirectory : 0;
        if (event.mask & IN_CREATE) flags |= FileEventFlags::created;
        if (event.mask & IN_DELETE) flags |= FileEventFlags::removed;
        if (event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) flags |= FileEventFlags::renamed;
        if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= FileEventFlags::modified;
        note(path, flags);
        if (!isFolder || shallow) return;
        if (event.mask & IN_MOVED_FROM) {
            removeTree(path);
        } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            const std::string relative = relativeOf(path);
            const auto& shallowFolders = options_.shallowFolders;
            if (std::find(shallowFolders.begin(), shallowFolders.end(), relative) != shallowFolders.end()) {
                addWatch(path, true);  // a repository made after the stream started
                return;
            }
            if (options_.skipFolder && options_.skipFolder(relative)) return;
            if (addWatch(path, false)) addTree(path, relative, true);
        }
    }

    void note(const std::string& path, std::uint32_t flags) {
        const auto [at, added] = pendingIndex_.try_emplace(path, pending_.size());
        if (added)
            pending_.push_back(FileEvent{path, flags});
        else
            pending_[at->second].flags |= flags;
        if (windowOpen_) return;
        windowOpen_ = true;
        window_.expires_after(options_.latency);
        window_.async_wait([self = selfPointer()](const boost::system::error_code& error) {
            self->windowOpen_ = false;
            if (error || self->stopped_) return;
            self->deliver();
        });
    }

    void deliver() {
        auto batch = std::move(pending_);
        pending_.clear();
        pendingIndex_.clear();
        if (!batch.empty() && options_.onEvents) options_.onEvents(std::move(batch));
    }

    asio::strand<asio::any_io_executor> strand_;
    Options options_;
    asio::posix::stream_descriptor descriptor_;
    asio::steady_timer window_;
    bool windowOpen_ = false;
    std::atomic<bool> stopped_{false};
    bool limitLogged_ = false;
    int lastWatchError_ = 0;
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
    return stream;
}

std::size_t FileEventStream::kernelWatchLimit() {
    std::ifstream file("/proc/sys/fs/inotify/max_user_watches");
    std::size_t limit = 0;
    file >> limit;
    return limit;
}

}  // namespace tamzil::platform
