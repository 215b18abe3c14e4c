// The registry of watched workspace folders: leases, file event streams, the change feed and git state pushes.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Watchers/EmitQueue.hpp"
#include "Tamzil_Host/Watchers/HeldWritesBudget.hpp"
#include "Tamzil_Host/Watchers/PendingMirrorWrites.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "tamzil/v1/fs/fs.pb.h"
#include "tamzil/v1/common.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::platform {
class FileEventStream;
class InotifyWatchLimit;
class SystemLogHandle;
class UniqueDescriptor;
struct FileEvent;
}  // namespace tamzil::platform

namespace tamzil::project {
class GitignoreResolver;
}

namespace tamzil::git {
class GitService;
}

namespace tamzil::host {
class BusPublishing;
class DiskWorkRunner;
class RemoteLogger;
struct DiskStep;
}  // namespace tamzil::host

namespace tamzil::watchers {

class ClientLeaseStore;
struct PersistedLease;
class GitWatcher;

inline constexpr const char* watcherCategory = "watcher";
inline constexpr const char* busCategory = "natsrpc";

// The Base64 text of the workspace message's bytes ("" when it cannot be
// serialized): the workspace part of coalescing keys and push keys.
std::string workspaceBase64(const v1::Workspace& workspace);

// True for a root-relative path under one of the always-ignored folder names or prefixes.
bool isAlwaysIgnored(std::string_view relativePath);
// A path as the root's mirror and feed name it: relative to the root, empty for the root itself.
std::string rootRelative(const std::string& root, const std::string& path);
// The folder an absolute path is in ("/" for one at the top).
std::string folderOf(const std::string& path);

class WatcherRegistry : public std::enable_shared_from_this<WatcherRegistry> {
public:
    struct Timing {
        std::chrono::milliseconds debounce{250};
        // A root whose changes never pause still gets a push this often.
        std::chrono::milliseconds longestPushDelay{2'000};
        std::chrono::milliseconds sweepInterval{300'000};
        std::chrono::seconds clientLeaseLifetime{3'600};
        std::chrono::milliseconds eventLatency{100};
        std::size_t syncBatchSize = 1'000;
        // Folders the initial load could not read are read again after this pause, up to
        // syncAttempts readings in all.
        std::chrono::milliseconds syncRetryDelay{2'000};
        int syncAttempts = 3;
        // One file's read for the mirror: past it the file counts as unread for its batch and
        // is read again with the left-out folders.
        std::chrono::milliseconds snapshotReadBound{10'000};
        // Folders past the root's part of the inotify watch limit report nothing: they are
        // rescanned against the mirror this often, each round listing or comparing at most
        // unwatchedRescanEntries entries (a pass over them all may take several rounds).
        std::chrono::milliseconds unwatchedRescanInterval{30'000};
        std::size_t unwatchedRescanEntries = 5'000;
        // A root whose watch the kernel ended (its file system unmounted, its folder removed) is
        // looked for this often until its path answers again.
        std::chrono::milliseconds rootReturnCheckInterval{5'000};
        std::size_t emitQueueLimit = 10'000;
        // A change is sent from what its root knows and its version stored in files.db behind
        // it: one write at most this long, tried again after the pause while files.db does not
        // answer (a timer named mirrorRetryTimerName), and at most these many held meanwhile
        // (the files of one root; the bytes of every root together, the initial loads' batches too).
        std::chrono::milliseconds mirrorWriteBound{10'000};
        // A change's read of the version it replaces in files.db: short, as the change waits for
        // it (and not at all while files.db's reads are known stuck); past it the change goes
        // without that version.
        std::chrono::milliseconds mirrorReadBound{1'000};
        std::chrono::milliseconds mirrorRetryDelay{2'000};
        PendingMirrorWrites::Limits mirrorPending;
        // The user's inotify watch limit that every root's stream shares; empty: the kernel's. Tests set a stand-in.
        std::shared_ptr<platform::InotifyWatchLimit> watchLimit;
    };

    // What a lease is asked for: the folder, its workspace and, for a client lease, its owner.
    struct LeaseRequest {
        std::string path;
        v1::Workspace workspace;
        std::optional<std::string> ownerRoom;
        std::optional<std::string> busDeviceId;
        std::optional<std::string> busUserId;
        std::string token;  // empty: a new one
        std::optional<std::chrono::system_clock::time_point> expiresAt;
    };

    // Called once a lease that found its root starting or being torn down may try again,
    // with the start's failure when the start failed. Any thread; it only hands the news on.
    using LeaseWaiter = std::function<void(std::exception_ptr startFailure)>;

    struct Dependencies {
        // The host's I/O threads: publishing, git work, the event descriptors.
        boost::asio::any_io_executor ioExecutor;
        // Where blocking work runs (a thread pool): streams, syncs, mirror writes, lease changes.
        boost::asio::any_io_executor blockingExecutor;
        std::shared_ptr<files::FileMirror> mirror;
        // Where the mirror's file reads and a watch_start's workspace check run, each within its
        // bound, so a hung disk holds only its own roots; one of its own when none is given.
        std::shared_ptr<host::DiskWorkRunner> diskWork;
        std::shared_ptr<host::BusPublishing> publishing;
        // Absent: no git state is pushed and branches are not tracked.
        std::shared_ptr<git::GitService> git;
        // The user-defaults file holding the persisted client leases.
        std::filesystem::path userDefaultsFile;
        // The host's device id: the first input of the live workspace key.
        std::string hostDeviceId;
        host::RemoteLogger* logger = nullptr;
        // The plain "[Watch]" diagnostic lines.
        std::shared_ptr<platform::SystemLogHandle> plainLog;
        // Whether (user, device) is paired now; asked where each item for a device leaves and
        // when a stored lease comes back. Unset: every device passes (suites of other behaviour).
        std::function<bool(const std::string& userId, const std::string& deviceId)> deviceTrusted;
        // Whether a device not trusted now has lost its trust under the user for good (the list
        // read does not hold it): its stored leases go at a session start; those of a device only
        // not trusted for now (its revocation being written) stay stored. Unset: every device not
        // trusted counts as unpaired.
        std::function<bool(const std::string& userId, const std::string& deviceId)> deviceUnpaired;
        Timing timing;
    };

    struct Lease {
        std::string token;
        v1::Workspace workspace;
        std::optional<std::string> ownerRoom;
        std::optional<std::string> busDeviceId;
        std::optional<std::string> busUserId;
        std::optional<std::chrono::system_clock::time_point> expiresAt;

        bool isClientLease() const { return ownerRoom && busDeviceId && busUserId; }
    };

    static constexpr const char* mirrorRetryTimerName = "mirror write retry";

    // A piece of a root's change handling: its events, or a rescan (after lost events, after
    // the root's watch came back, a round over the folders past the watch limit, or once the
    // mirror caught up with changes it could not store).
    enum class Rescan { none, overflow, rootReturned, unwatchedRound, mirrorCatchUp, mirrorListing };
    struct ChangeWork {
        std::vector<platform::FileEvent> events;
        Rescan rescan = Rescan::none;
    };
    // The pass of the rescans over a root's unwatched folders under way; the change handling's own.
    struct UnwatchedPass {
        bool open = false;
        std::vector<std::string> folders;  // relative: where the pass began
        std::deque<std::string> toList;    // absolute: folders not listed yet
        std::set<std::string> present;     // relative: the files seen
        std::vector<std::string> unread;   // relative: folders that could not be listed
    };

    // files.db's rows of one root, for every handle of it while one lives or a removal of the rows is
    // owed: the writes and removals of them one at a time (on the disk-work runner's threads only, so
    // no caller waits for a step the disk holds), and a removal done before any later handle's write.
    struct RootRows {
        std::mutex writes;
        std::uint64_t removalsAsked = 0;                 // under the registry's lock
        std::atomic<std::uint64_t> removedThrough{0};    // written under writes
    };
    // Rounds in a row in which a rescan could not list what it compares: said as they begin and as they end.
    struct FailedRounds {
        std::size_t rounds = 0;
        // True for the round that begins a spell.
        bool failed() { return rounds++ == 0; }
        // The rounds of the spell that ended with this answer; 0 when none was under way.
        std::size_t answered() { return std::exchange(rounds, 0); }
    };

    struct Handle {
        std::string rootDir;
        std::shared_ptr<platform::FileEventStream> stream;
        std::shared_ptr<project::GitignoreResolver> gitignore;
        std::vector<Lease> leases;  // in the order they were taken
        bool initialSyncComplete = false;
        bool closing = false;
        // While the first lease starts the stream (a walk of the root, outside the lock).
        bool starting = false;
        // Leases asked for while the root starts or is torn down; resumed when that ends.
        std::vector<LeaseWaiter> waiters;
        // files.db's rows of the root, shared with the root's earlier handles whose rows are still to
        // be removed; this handle's writes remove those of the first removalsBefore removals first.
        std::shared_ptr<RootRows> rows;
        std::uint64_t removalsBefore = 0;
        std::uint64_t rowRemoval = 0;  // under the registry's lock: the number of its own, once asked
        // The versions the change feed sent and files.db has not stored yet.
        std::shared_ptr<PendingMirrorWrites> pendingWrites;
        // Under rows->writes: the paths the change handling stored while the initial load ran beside
        // it; the load leaves them, as its reading of them may be older.
        std::set<std::string> storedDuringLoad;
        // The initial load's batches files.db has not stored yet; while any is, the change
        // handling's stores are noted in storedDuringLoad, so a batch stored late leaves them.
        struct LoadWrites {
            std::mutex mutex;
            std::deque<std::vector<files::FileMirror::Snapshot>> behind;  // in the order loaded
            std::size_t bytes = 0;  // of `behind`, taken from the registry's budget
            bool writing = false;
            PendingMirrorWrites::CatchUp spell;
        };
        LoadWrites loadWrites;
        std::atomic<std::size_t> loadBatchesUnstored{0};
        // The rescans of folders past the watch limit, and the looks for a lost root's return.
        struct Rescans {
            std::mutex mutex;
            std::shared_ptr<platform::Timer> unwatchedTimer;  // set while a round is awaited
            // Rounds armed, queued or under way: none is armed meanwhile, the last to end arms the next.
            std::size_t roundsDue = 0;
            bool announced = false;                           // the log said the interval
            std::set<std::string> leftOut;                    // unwatched since the last pass began
            std::shared_ptr<platform::Timer> returnTimer;     // set while a look is awaited
            bool ended = false;                               // torn down: nothing is armed again
            UnwatchedPass pass;                               // the change handling's only
            // The change handling's only: the rounds whose folders or whose files.db listing failed.
            FailedRounds folderListings;
            FailedRounds mirrorListings;
        } rescans;
        // The root's changes waiting for its change handling, one coroutine at a time.
        struct Changes {
            std::mutex mutex;
            std::deque<ChangeWork> waiting;
            bool draining = false;
        } changes;
    };

    // What a change's handling found of its file: whether it is there, and its reading.
    struct FileLook {
        bool exists = true;
        std::optional<files::FileMirror::Snapshot> current;
    };

    static std::shared_ptr<WatcherRegistry> create(Dependencies dependencies);
    ~WatcherRegistry();
    WatcherRegistry(const WatcherRegistry&) = delete;
    WatcherRegistry& operator=(const WatcherRegistry&) = delete;

    // A lease: the first of a root walks it on the blocking executor; one that finds the root
    // starting or being torn down waits for that without a thread, then tries again, and fails
    // with the start's failure when the start fails. Each step is refused past startBy, which
    // the wait itself does not use up. Throws BrokerError.
    boost::asio::awaitable<std::string> awaitLease(LeaseRequest request,
                                                   std::optional<platform::TimerClock::time_point> startBy = std::nullopt);
    // The same for a caller whose thread may block (tests, benchmarks): it walks the root and
    // waits on the calling thread. Throws BrokerError.
    std::string acquireLease(const std::string& path, const v1::Workspace& workspace,
                             std::optional<std::string> ownerRoom = std::nullopt,
                             std::optional<std::string> busDeviceId = std::nullopt,
                             std::optional<std::string> busUserId = std::nullopt, std::string token = {},
                             std::optional<std::chrono::system_clock::time_point> expiresAt = std::nullopt);
    // Never waits: the last lease of a root still starting leaves its teardown to the start's
    // end. It may tear the root down, so call it on the blocking executor. With expiredBy,
    // only a lease expired by then goes.
    bool releaseLease(const std::string& token,
                      std::optional<std::chrono::system_clock::time_point> expiredBy = std::nullopt);
    // The lease of an agent turn; kept until the turn ends (releaseLease).
    boost::asio::awaitable<std::string> acquireAgentStartupLease(v1::Workspace workspace, std::string path);
    void expireStaleLeases();
    // At exit: every root torn down (one still starting, once its start ends); the persisted client leases are kept.
    void stopAll();
    // At the quit, after stopAll: the last list of client leases stored, waited for on this
    // thread at most ClientLeaseStore::quitGrace (said when it was not), so a watch_stop
    // answered before the quit does not come back at the next start.
    void storeLeasesBeforeExit();
    void refreshGitDiffPushes(const v1::Workspace& workspace);
    // The trusted devices holding a lease on the workspace.
    std::vector<std::string> watchingDeviceIds(const v1::Workspace& workspace);
    // The device's trust under the user ended: its leases go at once, from the stored ones too.
    // Blocking like releaseLease; the Soon form posts it to the blocking executor.
    void endLeasesOfDevice(const std::string& deviceId, const std::string& userId);
    void endLeasesOfDeviceSoon(const std::string& deviceId, const std::string& userId);

    // fs.watch_start and fs.watch_stop.
    boost::asio::awaitable<bus::BusRpcReply> watchStart(std::string payload, bus::BusRequestContext context,
                                                        std::string userId);
    boost::asio::awaitable<v1::fs::WatchStopResponse> watchStop(v1::fs::WatchStopRequest request);
    // The rows for FileService::addMethods.
    host::BusMethodTable methodRows();

    // At bus up: client leases of another user are released, then the stored
    // leases of this user come back. Blocking, through acquireLease (tests).
    void restoreClientLeases(const std::string& userId);
    // The same from the host bus's hook, each lease through awaitLease: a root that another
    // lease starts meanwhile is waited for without a thread.
    void restoreClientLeasesSoon(const std::string& userId);

    // Whether the root's initial sync has ended (tests and diagnostics).
    bool initialSyncComplete(const std::string& rootDir);
    // The leases waiting for the root's start or teardown to end (tests and diagnostics).
    std::size_t leasesWaitingFor(const std::string& rootDir);
    // The root's folder watches and whether its stream's walk goes on; none while it is not watched (tests and diagnostics).
    struct StreamState {
        std::size_t watches = 0;
        bool walking = false;
    };
    std::optional<StreamState> streamState(const std::string& rootDir);
    // The bytes every root holds for files.db, and their budget (tests and diagnostics).
    const HeldWritesBudget& heldWrites() const { return *heldWrites_; }
    GitWatcher& gitWatcher() { return *gitWatcher_; }

private:
    explicit WatcherRegistry(Dependencies dependencies);
    static Dependencies withDiskWork(Dependencies dependencies);
    void start();

    using HandlePointer = std::shared_ptr<Handle>;

    // The files found under some folders of a root, and the folders that could not be read.
    struct FolderWalk {
        std::vector<std::string> files;
        std::vector<std::string> unreadFolders;
        std::string firstFailure;  // "<relative folder>: <reason>"
        bool rootGone = false;
        bool ended = false;  // the root went away meanwhile
    };
    struct LoadCounts {
        std::size_t loaded = 0;
        std::size_t skipped = 0;
        // The files whose read did not answer within its bound (or whose disk was refused
        // as stuck): read again later.
        std::vector<std::string> unanswered;
    };

    // One try at a lease: its token, or nothing once `waiter` is kept by a root that starts or is torn down.
    std::optional<std::string> tryAcquireLease(const LeaseRequest& request, const LeaseWaiter& waiter);
    // Throws the refusal when the lease is a device's and that device is not trusted now.
    void refuseUntrustedDevice(const LeaseRequest& request) const;
    void withdrawIfUntrusted(const LeaseRequest& request, const std::string& token);

    // Event streams and the initial load.
    void startWatching(const HandlePointer& handle, const std::string& token);
    bool endStart(const HandlePointer& handle, const std::shared_ptr<platform::FileEventStream>& stream,
                  std::exception_ptr failure, const std::string& token);
    std::shared_ptr<platform::FileEventStream> startEventStream(const HandlePointer& handle);
    void queueInitialSync(const HandlePointer& handle);
    boost::asio::awaitable<void> initialSync(HandlePointer handle);
    boost::asio::awaitable<void> readUnreadAgain(HandlePointer handle, std::vector<std::string> folders,
                                                 std::vector<std::string> files, int attempt);
    void reportUnread(const HandlePointer& handle, const FolderWalk& walk, const LoadCounts& counts, int attempt);
    // The files from aloneFrom on (those read again) are read in a step each; the others a
    // folder's at once.
    boost::asio::awaitable<std::optional<LoadCounts>> loadIntoMirror(HandlePointer handle,
                                                                     const std::vector<std::string>& paths,
                                                                     std::size_t aloneFrom = SIZE_MAX);
    // One folder's files of a batch (or one file) read in one step, into snapshots; the answer
    // is the unit's files still to be read, each in a step of its own, as indexes into the batch.
    using LoadUnitRest = std::size_t;
    boost::asio::awaitable<std::vector<LoadUnitRest>> readLoadUnit(
        const HandlePointer& handle, const std::shared_ptr<const platform::UniqueDescriptor>& rootFolder,
        const std::vector<std::string>& paths, std::size_t first, const std::vector<std::size_t>& indexes, bool alone,
        std::vector<std::optional<files::FileMirror::Snapshot>>& snapshots, std::vector<std::size_t>& unanswered);
    void noteUnanswered(const HandlePointer& handle, const std::string& path, const std::string& why);
    void queueChanges(const std::weak_ptr<Handle>& weakHandle, ChangeWork work);
    boost::asio::awaitable<void> rescan(HandlePointer handle, std::string why);
    // The folders past the watch limit: rounds at the named interval while any are left out.
    void noteFoldersLeftOut(const HandlePointer& handle);
    // Arms the next round while folders are left out (or, with passOpen, while a pass goes on)
    // and no round is due.
    void armUnwatchedRescan(const HandlePointer& handle, bool passOpen = false);
    boost::asio::awaitable<void> rescanUnwatchedRound(HandlePointer handle);
    // False when the rounds end (nothing left out, or the root's watch is gone).
    boost::asio::awaitable<bool> listUnwatchedRound(HandlePointer handle);
    boost::asio::awaitable<void> endUnwatchedPass(HandlePointer handle);
    boost::asio::awaitable<void> compareWithMirror(HandlePointer handle, std::string path, std::int64_t size,
                                                   std::int64_t modifiedMs);
    void noteFoldersWatchedAgain(const HandlePointer& handle);
    // A root whose watch the kernel ended: looked for until its path answers, then watched again.
    void noteRootLost(const HandlePointer& handle);
    void armRootReturnCheck(const HandlePointer& handle);
    // Under rescans.mutex: the timer kept in the slot; once it ends the slot is cleared and `fired` runs.
    using RescanTimerSlot = std::shared_ptr<platform::Timer> Handle::Rescans::*;
    using RescanTimerFired = void (*)(WatcherRegistry& self, const HandlePointer& handle);
    void armRescanTimer(const HandlePointer& handle, RescanTimerSlot slot, const char* name,
                        std::chrono::milliseconds after, RescanTimerFired fired);
    boost::asio::awaitable<void> checkRootReturn(HandlePointer handle);
    void endRescans(const HandlePointer& handle);
    std::shared_ptr<platform::FileEventStream> streamOf(const HandlePointer& handle);
    // Read ahead for one event of a batch: its file's look (or why it was left unread), and the
    // version the mirror held as the batch began, for a path no write was held for.
    struct EventAhead {
        std::optional<FileLook> look;
        std::string unreadWhy;
        std::optional<PendingMirrorWrites::Stored> stored;
    };
    static FileLook lookAtChange(const std::string& rootDir, const std::string& path, std::uint32_t flags);
    // Whether an event of the path is handled as a file's change (not passed over, not the branch's).
    bool wantsChangeOf(const HandlePointer& handle, const std::string& path) const;
    boost::asio::awaitable<void> handleFileEvents(HandlePointer handle, std::vector<platform::FileEvent> events);
    boost::asio::awaitable<std::map<std::size_t, EventAhead>> readEventsAhead(
        HandlePointer handle, const std::vector<platform::FileEvent>& events);
    boost::asio::awaitable<void> lookAheadInFolder(HandlePointer handle, std::string folder,
                                                   std::vector<std::pair<std::size_t, std::string>> folderFiles,
                                                   std::vector<std::uint32_t> eventFlags,
                                                   std::map<std::size_t, EventAhead>& ahead);
    // The stored versions of files read ahead (index and root-relative path), added to what was read.
    boost::asio::awaitable<void> storedVersionsAhead(HandlePointer handle,
                                                     std::vector<std::pair<std::size_t, std::string>> relatives,
                                                     std::map<std::size_t, EventAhead>& ahead);
    boost::asio::awaitable<void> handleFileEvent(HandlePointer handle, std::string path, std::uint32_t flags,
                                                 std::optional<EventAhead> ahead = std::nullopt);
    // A rescan's files, a folder's (up to loadStepFiles) read ahead in one step: each whose version
    // differs from the one last sent is handled as a change; every one is noted as present.
    boost::asio::awaitable<void> rescanFiles(HandlePointer handle, const std::vector<std::string>& paths,
                                             std::set<std::string>& present);
    boost::asio::awaitable<void> rescanFile(HandlePointer handle, std::string path, std::optional<EventAhead> ahead);
    host::DiskStep changeStep(const std::string& path, const std::string& relative) const;

    // The mirror behind the change feed: the stored version from the writes held, or read
    // within a bound; not known when the mirror does not answer.
    boost::asio::awaitable<PendingMirrorWrites::Stored> storedVersion(HandlePointer handle, std::string relative);
    // The same for several paths in one read, for those no write is held for; none when not known.
    boost::asio::awaitable<std::map<std::string, PendingMirrorWrites::Stored>> storedVersions(
        HandlePointer handle, std::vector<std::string> relatives);
    void queueMirrorWrite(const HandlePointer& handle, PendingMirrorWrites::Write write);
    static boost::asio::awaitable<void> writeMirrorBehind(std::weak_ptr<WatcherRegistry> registry, HandlePointer handle);
    // False when the write did not answer: it is tried again.
    // The oldest writes in one step, each within its own bound; false when one did not answer: it
    // and those after it are tried again.
    boost::asio::awaitable<bool> storeInMirror(HandlePointer handle, std::vector<PendingMirrorWrites::Write> writes);
    static constexpr std::size_t mirrorWriteStepFiles = 256;
    // The oldest writes stored in one step, shared with the step's thread: those done when the step
    // was answered count; one begun and not done then is the one that did not answer.
    struct MirrorWriteBatch {
        std::mutex mutex;
        bool abandoned = false;
        std::size_t done = 0;
        std::vector<PendingMirrorWrites::Write> writes;
        std::vector<std::pair<std::size_t, std::string>> failures;
    };
    static void writeBatch(files::FileMirror& mirror, Handle& handle, MirrorWriteBatch& batch);
    static bool writeRun(files::FileMirror& mirror, Handle& handle, const std::vector<PendingMirrorWrites::Write>& writes,
                         std::size_t begin, std::size_t end);
    static std::string writeOne(files::FileMirror& mirror, Handle& handle, const PendingMirrorWrites::Write& write);
    static void noteDuringLoad(Handle& handle, const PendingMirrorWrites::Write& write);
    // A batch of the initial load, stored within the write bound; one not answered is stored behind.
    enum class BatchStore { stored, unanswered, failed };
    boost::asio::awaitable<BatchStore> storeLoadBatch(HandlePointer handle,
                                                      std::shared_ptr<const std::vector<files::FileMirror::Snapshot>> batch,
                                                      std::string* why);
    boost::asio::awaitable<void> storeLoaded(HandlePointer handle, std::vector<files::FileMirror::Snapshot> fresh,
                                             LoadCounts& counts);
    void queueLoadBatchBehind(const HandlePointer& handle, std::vector<files::FileMirror::Snapshot> batch);
    static boost::asio::awaitable<void> writeLoadBehind(std::weak_ptr<WatcherRegistry> registry, HandlePointer handle);
    // The paths files.db holds for the root, within the read bound; none when it does not answer.
    boost::asio::awaitable<std::optional<std::vector<std::string>>> mirroredPaths(HandlePointer handle);
    // A rescan whose listing did not answer is run again after the retry pause.
    void retryRescanLater(const HandlePointer& handle);
    void reportCatchUp(const HandlePointer& handle, const PendingMirrorWrites::CatchUp& catchUp);
    host::DiskStep mirrorStep(std::chrono::milliseconds bound, bool walks) const;
    bool isHandleActive(const HandlePointer& handle);
    void markInitialSyncComplete(const HandlePointer& handle);
    // Returns at once: the root's rows leave files.db behind it (removeRowsBehind).
    void tearDown(const HandlePointer& handle);
    // Under lock_: the number of the removal of the handle's rows, asked once.
    std::uint64_t askRowRemovalLocked(Handle& handle);
    // Under lock_: the rows of the root, shared with its earlier handles while any of their removals is owed.
    std::shared_ptr<RootRows> rowsOfRootLocked(const std::string& rootDir);
    // Whether files.db may still hold rows of an earlier handle of the root: nothing of it is known until they go.
    static bool earlierRowsOwed(const Handle& handle);
    // On a runner thread, under the rows' lock: `write`, once the rows of the root's earlier handles
    // are removed; nothing once the handle is torn down.
    static void writeRowsOf(files::FileMirror& mirror, Handle& handle, const std::function<void()>& write);
    // Under rows.writes, on a runner thread: the removals up to `through` done, once.
    static void removeOwedRows(files::FileMirror& mirror, RootRows& rows, const std::string& rootDir,
                               std::uint64_t through);
    // The removal asked as the `removal`th of the root, within the write bound, tried again after the
    // pause while files.db does not answer (said once); a later handle's first write does it as well.
    static boost::asio::awaitable<void> removeRowsBehind(std::weak_ptr<WatcherRegistry> registry,
                                                         std::shared_ptr<RootRows> rows, std::string rootDir,
                                                         std::uint64_t removal);
    boost::asio::awaitable<bool> removeRows(std::shared_ptr<RootRows> rows, std::string rootDir, std::uint64_t removal,
                                            bool* said);
    FolderWalk walkFolders(const HandlePointer& handle, const std::vector<std::string>& folders);
    void walkFolder(const HandlePointer& handle, const std::string& folder, FolderWalk& walk);

    // The change feed.
    void emitChange(const std::string& kind, const std::string& relativePath, bool isDirectory,
                    const std::optional<files::FileMirror::Snapshot>& current,
                    const std::optional<files::FileMirror::Snapshot>& previous,
                    std::int64_t timestampMs, const std::vector<Lease>& leases);
    void emitFileChange(const v1::fs::ChangeEvent& event, const std::optional<std::string>& deviceId,
                        const std::optional<std::string>& userId);
    boost::asio::awaitable<void> publishJob(EmitJob job);

    // Git state pushes.
    struct PendingWork;
    void scheduleGitDiffPush(const v1::Workspace& workspace, const std::string& ownerRoom,
                             const std::optional<std::string>& deviceId, const std::optional<std::string>& userId);
    void scheduleBranchCheck(const HandlePointer& handle);
    void runGitDiffPush(const std::string& key, const std::shared_ptr<PendingWork>& work);
    void runBranchCheck(const std::string& rootDir, const std::shared_ptr<PendingWork>& work);
    static boost::asio::awaitable<void> pushDiffStats(std::shared_ptr<WatcherRegistry> self, v1::Workspace workspace,
                                                      std::string ownerRoom, std::string deviceId, std::string userId);
    static boost::asio::awaitable<void> checkBranchAndPush(std::shared_ptr<WatcherRegistry> self, std::string rootDir,
                                                           v1::Workspace asked, std::vector<Lease> pushList);
    static boost::asio::awaitable<void> primeBranch(std::shared_ptr<WatcherRegistry> self, std::string rootDir,
                                                    v1::Workspace workspace);
    static boost::asio::awaitable<void> runEmitLoop(std::weak_ptr<WatcherRegistry> registry,
                                                    std::shared_ptr<EmitQueue> queue);

    bool removeLease(const std::string& token, std::optional<std::chrono::system_clock::time_point> expiredBy,
                     bool persist);
    // Whether an item for this device may leave now; a lease without a device has nobody to check.
    bool isTrusted(const std::optional<std::string>& userId, const std::optional<std::string>& deviceId) const;
    bool isTrusted(const std::string& userId, const std::string& deviceId) const;
    bool isUnpaired(const std::string& userId, const std::string& deviceId) const;

    // Persisted client leases.
    // The stored leases of the user that may come back now, once other users' leases are released. Blocking.
    std::vector<LeaseRequest> leasesToRestore(const std::string& userId,
                                              const std::optional<std::vector<PersistedLease>>& stored);
    void noteRestored(const LeaseRequest& lease, const std::exception_ptr& failure) const;
    static boost::asio::awaitable<void> restoreAwaitingLeases(std::shared_ptr<WatcherRegistry> self, std::string userId);
    void persistClientLeases();
    void releaseLeasesOfOtherUsers(const std::string& userId);

    void scheduleSweep();
    void plainLog(const std::string& line) const;
    void log(std::string_view level, std::string_view category, std::string_view message,
             const nlohmann::ordered_json& metadata) const;

    Dependencies deps_;
    boost::asio::strand<boost::asio::any_io_executor> queue_;
    boost::asio::steady_timer sweepTimer_;
    // A root's file reads under way at once, each a step of the disk-work runner.
    static constexpr std::size_t snapshotReaderCount = 4;
    // A folder's files read in one step at most: one place and one watch of the runner for them all.
    static constexpr std::size_t loadStepFiles = 256;

    std::mutex lock_;
    std::map<std::string, HandlePointer> handlesByRoot_;
    std::map<std::string, std::string> leaseToRoot_;
    std::map<std::string, std::weak_ptr<RootRows>> rowsByRoot_;
    std::map<std::string, std::shared_ptr<PendingWork>> pendingGitDiffPushWorkItems_;
    std::map<std::string, std::shared_ptr<PendingWork>> pendingBranchCheckWorkItems_;
    std::optional<std::string> sessionUserId_;
    std::uint64_t persistGeneration_ = 0;
    // The session user's stored leases not restored because their device was not trusted for
    // now: written with each list, so they stay stored until the device is unpaired for good.
    std::vector<PersistedLease> heldBackLeases_;

    std::shared_ptr<EmitQueue> emitQueue_;
    const std::shared_ptr<HeldWritesBudget> heldWrites_;
    // The last read of files.db (any root's) did not answer: while the runner has steps written
    // off on its disk, no change waits for another.
    std::atomic<bool> mirrorReadsStuck_{false};
    std::unique_ptr<ClientLeaseStore> leaseStore_;
    std::unique_ptr<GitWatcher> gitWatcher_;
};

}  // namespace tamzil::watchers
