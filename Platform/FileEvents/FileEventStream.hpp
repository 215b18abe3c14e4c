// Change notifications for a folder tree over inotify: one watch per folder, merged per path.
#pragma once

#include "Platform/FileEvents/InotifyWatchLimit.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::platform {

// What happened to one path during one merge window; several may be set.
namespace FileEventFlags {
inline constexpr std::uint32_t created = 0x100;
inline constexpr std::uint32_t removed = 0x200;
inline constexpr std::uint32_t modified = 0x1000;
inline constexpr std::uint32_t renamed = 0x800;
inline constexpr std::uint32_t isDirectory = 0x20000;
}  // namespace FileEventFlags

struct FileEvent {
    std::string path;  // absolute
    std::uint32_t flags = 0;
};

// Watches every folder under a root (new folders are added as they appear),
// skipping those the caller rules out. The root itself is watched when the stream
// starts; its tree is walked behind, on the walk executor, folder by folder on at
// most two of its threads, so a folder whose listing hangs leaves the others to be
// watched. Events of one path within `latency` are merged into one. A tree larger
// than the root's part of the watch limit is watched in part (see InotifyWatchLimit): the
// folders left out are named (unwatchedFolders) for the caller to rescan, and taken back when
// the part grows. A root whose watch ended (its file system unmounted, its folder gone) says so
// in the log; the caller watches it again (watchAgain) once its path answers.
// The inotify descriptor is read through the executor's reactor; callbacks run on
// that executor. A root reached through a symbolic link is resolved once, at the
// start; events still name paths under `root`. The stream may be let go of last on any thread,
// a walk's included, also after the executor's loop ended: what it holds of that loop (its
// strands, descriptor and timer) goes while the loop stands (StreamLoopParts).
class FileEventStream : public std::enable_shared_from_this<FileEventStream> {
public:
    struct Options {
        std::string root;  // absolute, standardized; the paths of events begin with it
        // True for a folder whose tree is not watched (relative to the root); asked where walks run.
        std::function<bool(const std::string& relativeFolder)> skipFolder;
        // Folders (relative) watched on their own, without their subfolders,
        // even when skipFolder rules them out (the repository's .git for HEAD).
        std::vector<std::string> shallowFolders;
        std::chrono::milliseconds latency{100};
        // Batches in the order paths were first seen.
        std::function<void(std::vector<FileEvent>)> onEvents;
        // The kernel's queue overflowed: events were lost, the root must be rescanned.
        std::function<void()> onOverflow;
        // Diagnostic lines (the watch limit).
        std::function<void(const std::string&)> log;
        // The user's watch limit this stream shares with the host's others; empty: InotifyWatchLimit::ofThisUser().
        std::shared_ptr<InotifyWatchLimit> watchLimit;
        // Where the walks run (the start's, and those of folders that appear later: made, moved
        // in, after an overflow): a pool for blocking work. Empty: the event executor.
        boost::asio::any_io_executor walkExecutor;
        // The start's walk of the tree ended (each folder it reached listed, or the stream stopped).
        std::function<void()> onWalkEnded;
        // Folders were left out for the watch limit (refused, or given back to other roots): they
        // are named by unwatchedFolders. Any thread.
        std::function<void()> onFoldersLeftOut;
        // Folders that were not watched are watched now (the root's part of the limit grew), so
        // what changed in them meanwhile must be rescanned; with what the log says of why.
        std::function<void(const std::string& why)> onWatchedAgain;
        // The kernel ended the root's own watch (its file system unmounted, its folder removed),
        // said once in the log: nothing of the root reports until watchAgain.
        std::function<void()> onRootLost;
    };

    // Watches the root on the calling thread (call it where blocking is allowed; it lists no
    // folder) and begins the walk of its tree. Throws InotifyWatchLimit::Reached when the limit
    // leaves no watch for the root itself, and std::system_error when inotify cannot be set up
    // or the root not watched otherwise.
    static std::shared_ptr<FileEventStream> start(boost::asio::any_io_executor executor, Options options);
    virtual ~FileEventStream() = default;

    // Stops reading and closes the descriptor; no callback runs afterwards (one under way on
    // another thread ends before this returns; a callback may stop its own stream). The watches are
    // given back before it returns, so another root can have them at once.
    virtual void stop() = 0;
    virtual std::size_t watchCount() const = 0;
    // Whether the start's walk of the tree goes on.
    virtual bool walking() const = 0;
    // The folders (as reported paths, none below another) found but not watched for the watch
    // limit: nothing below them reports a change.
    virtual std::vector<std::string> unwatchedFolders() const = 0;
    // The kernel ended the root's own watch (IN_IGNORED: its file system unmounted, its folder
    // removed): nothing of the root is watched until watchAgain.
    virtual bool rootLost() const = 0;
    // Whether the root's path leads to a folder again of the kind it was: a file system's own
    // root where it was one (not the folder a mount covered), any folder otherwise. Blocking: a
    // stat of the root and of its parent.
    virtual bool rootAnswersAgain() const = 0;
    // Every watch dropped and the root watched again from the start, its tree walked behind, as
    // start does (call it where blocking is allowed; it lists no folder). Throws as start does.
    virtual void watchAgain() = 0;
};

}  // namespace tamzil::platform
