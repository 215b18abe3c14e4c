// The fs bus family: its method table and the handlers of the workspace file methods.
#pragma once

#include "Platform/Files/CommitGate.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Files/FileReadFactsCache.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "tamzil/v1/fs/fs.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::platform {
class CommitGate;
class SystemLogHandle;
}

namespace tamzil::host {
class RemoteLogger;
}

namespace tamzil::files {

struct FileContents;

// The file service. Every row's disk work (stats, reads, walks, writes, SQLite) runs on
// the disk-work runner within its bound, never on the caller's I/O thread: a disk that
// stops answering costs only the calls that touch it, each answered with its path at its
// bound. The synchronous handlers below may be called on any thread.
class FileService : public std::enable_shared_from_this<FileService> {
public:
    static constexpr std::int64_t maxReadSize = 52'428'800;
    static constexpr std::int64_t maxWriteSize = 52'428'800;
    // The largest file fs.read reads among the cheap calls; a larger one first moves among the heavy ones.
    static constexpr std::int64_t inlineReadLimit = 65'536;
    static constexpr int lsEntryBudget = 50'000;
    static constexpr std::size_t treeEntryCap = 100'000;
    static constexpr std::chrono::seconds envScanTimeLimit{20};
    static constexpr int previousAttempts = 4;
    // How long a row's disk work may take before its call is answered with the path it waits
    // on: a quick step (a stat, a small read, a folder's entries); one that moves a known
    // number of bytes (a large read, a write) as long again as a slow disk takes for them; one
    // that walks (a tree, a recursive listing, a deletion, env_files' walk, an edit).
    static constexpr std::chrono::milliseconds quickDiskBound{10'000};
    static constexpr std::int64_t slowDiskBytesPerSecond = 8 * 1024 * 1024;
    static constexpr std::chrono::milliseconds longDiskBound{30'000};
    static std::chrono::milliseconds boundForBytes(std::chrono::milliseconds quick, std::int64_t bytes) {
        return quick + std::chrono::milliseconds(bytes * 1000 / slowDiskBytesPerSecond);
    }

    struct Dependencies {
        std::shared_ptr<FileMirror> mirror;
        // Where the rows' disk work runs; the service makes one of its own when none is given.
        std::shared_ptr<host::DiskWorkRunner> diskWork;
        host::RemoteLogger* logger = nullptr;
        // The plain system-log lines of tree and env_files.
        std::shared_ptr<platform::SystemLogHandle> plainLog;
        // The user's home folder ("~" in browse paths and previous keys).
        std::string homeDirectory;
        // The pause between two looks at the mirror in previous.
        std::chrono::milliseconds previousRetryPause{500};
        // The entry budget of one ls and the entry cap of one tree walk.
        int lsEntryBudget = FileService::lsEntryBudget;
        std::size_t treeEntryCap = FileService::treeEntryCap;
        // How long env_files may walk before it gives up.
        std::chrono::milliseconds envScanTimeLimit = FileService::envScanTimeLimit;
        // The most rows_json text one sql reply gathers: what a bus reply may carry.
        std::size_t sqlReplyLimit = bus::BusRpcServer::replyLimit;
        std::chrono::milliseconds quickDiskBound = FileService::quickDiskBound;
        std::chrono::milliseconds longDiskBound = FileService::longDiskBound;
    };

    static std::shared_ptr<FileService> create(Dependencies dependencies);

    // Rows served by other services (search, watch_start, watch_stop). Only
    // before the table is first used; a name already present is refused.
    void addMethods(host::BusMethodTable rows);
    // Built on first use and never changed afterwards.
    const host::BusMethodTable& methodTable();

    // The text added to a change's answer at its bound when its commit was under way then, in
    // the words of the other stores whose caller is answered before a write ends.
    static constexpr const char* mayStillLandText = platform::CommitGate::mayStillLandText;
    // The same for a change that lands piece by piece (a folder's delete): part of it may be done already.
    static constexpr const char* partlyLandedText =
        "; its change was under way: part of the folder may already be gone, and the rest goes only if that step ends";

    // The handlers, by method. A changing one makes its change seen (the rename, link,
    // unlink or mkdir) only once it has entered its gate, when one is given: its row's call
    // shuts the gate as it is answered failed, so a change its caller was told failed never
    // lands, and nothing it prepared is left behind.
    v1::fs::WriteResponse write(const v1::fs::WriteRequest& request, platform::CommitGate* gate = nullptr) const;
    v1::fs::MkdirResponse mkdir(const v1::fs::MkdirRequest& request, platform::CommitGate* gate = nullptr) const;
    v1::fs::BrowseMkdirResponse browseMkdir(const v1::fs::BrowseMkdirRequest& request,
                                            platform::CommitGate* gate = nullptr) const;
    v1::fs::EditResponse edit(const v1::fs::EditRequest& request, platform::CommitGate* gate = nullptr) const;
    v1::fs::RenameResponse rename(const v1::fs::RenameRequest& request, platform::CommitGate* gate = nullptr) const;
    v1::fs::ReadResponse read(const v1::fs::ReadRequest& request) const;
    // read, or nothing (before a byte is read) when the file holds more than inlineReadLimit;
    // sizeFound is then the size its stat gave.
    std::optional<v1::fs::ReadResponse> readIfSmall(const v1::fs::ReadRequest& request, std::int64_t& sizeFound) const;
    v1::fs::ReadManyResponse readMany(const v1::fs::ReadManyRequest& request) const;
    v1::fs::LsResponse ls(const v1::fs::LsRequest& request) const;
    v1::fs::TreeResponse tree(const v1::fs::TreeRequest& request) const;
    boost::asio::awaitable<v1::fs::PreviousResponse> previous(v1::fs::PreviousRequest request,
                                                              std::optional<platform::TimerClock::time_point> startBy = std::nullopt);
    v1::fs::SqlResponse sql(const v1::fs::SqlRequest& request) const;
    v1::fs::EnvFilesResponse envFiles(const v1::fs::EnvFilesRequest& request) const;
    v1::fs::BrowseResponse browse(const v1::fs::BrowseRequest& request) const;
    v1::fs::DeleteResponse remove(const v1::fs::DeleteRequest& request, platform::CommitGate* gate = nullptr) const;

    static std::string mimeType(const std::string& path, bool isBinary);
    static v1::fs::MirrorSnapshot mirrorSnapshotMessage(const FileMirror::Snapshot& snapshot);

    const std::string& homeDirectory() const { return dependencies_.homeDirectory; }

private:
    explicit FileService(Dependencies dependencies);

    host::BusMethodTable buildTable();
    void plainLog(const std::string& line) const;
    template <class Request, class Reply>
    host::BusMethodEntry offloaded(Reply (FileService::*handler)(const Request&) const);
    template <class Request, class Reply>
    host::BusMethodEntry offloadedChange(Reply (FileService::*handler)(const Request&, platform::CommitGate*) const);
    template <class Request>
    host::DiskStep diskStepOf(const Request& request) const;

    struct PreviousTarget {
        std::string root;
        std::string key;
        std::string resolved;
    };
    struct PreviousAttempt {
        std::optional<v1::fs::PreviousResponse> reply;
    };
    std::optional<v1::fs::ReadResponse> readUpTo(const v1::fs::ReadRequest& request, std::int64_t limit,
                                                 std::int64_t* sizeFound = nullptr) const;
    FileReadFactsCache::Facts factsOf(const std::string& path, const FileContents& contents, bool binary,
                                      std::chrono::system_clock::time_point readStarted) const;
    host::BusMethodEntry boundedRead();

    PreviousTarget previousTarget(const v1::fs::PreviousRequest& request) const;
    PreviousAttempt lookAtPrevious(const PreviousTarget& target, int attempt) const;
    v1::fs::PreviousResponse previousAfterRetries(const PreviousTarget& target) const;

    Dependencies dependencies_;
    // Only for reads above inlineReadLimit, where hashing and measuring cost the most.
    mutable FileReadFactsCache readFacts_;
    std::once_flag built_;
    std::mutex extraRowsLock_;
    host::BusMethodTable extraRows_;
    bool tableUsed_ = false;
    host::BusMethodTable table_;
};

}  // namespace tamzil::files
