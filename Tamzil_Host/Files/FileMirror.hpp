// The SQLite mirror of watched files: the current and the previous version of each file under each root.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamzil::files {

class SqliteConnection;
class SqliteStatement;

// A mirror write that did not happen; the caller must not treat the version as stored.
class FileMirrorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One process-wide instance, created at launch; every operation may run on any
// thread. Statements run one sequence at a time under one lock; fs.sql queries
// run on connections of their own and never wait for it.
class FileMirror {
public:
    // Files larger than this are not mirrored.
    static constexpr std::int64_t snapshotSizeLimit = 1'048'576;
    // A read-only query is ended after this long.
    static constexpr std::chrono::milliseconds defaultQueryTimeLimit{5'000};

    struct Snapshot {
        std::string rootDir;
        std::string path;  // relative to rootDir
        std::string content;
        bool isBinary = false;
        std::string hash;
        std::int64_t size = 0;
        std::int64_t contentLength = 0;
        std::int64_t lineCount = 0;
        std::int64_t lastModified = 0;

        bool operator==(const Snapshot&) const = default;
    };

    struct Record {
        Snapshot current;
        std::optional<Snapshot> previous;
    };

    struct QueryResult {
        std::vector<std::string> columns;
        // One JSON object per row: column name to value.
        std::vector<nlohmann::json> rows;
        std::int64_t elapsedMs = 0;
    };

    // databasePath: files.db in the host's support folder; its folder is made
    // (mode 0700) when the database is first opened.
    explicit FileMirror(std::filesystem::path databasePath,
                        std::chrono::milliseconds queryTimeLimit = defaultQueryTimeLimit);
    ~FileMirror();
    FileMirror(const FileMirror&) = delete;
    FileMirror& operator=(const FileMirror&) = delete;

    // Opens the database and makes the schema once; failures are printed, not thrown,
    // and the next operation tries again.
    void ensureOpen();
    // Closes the connection; the next operation opens it again.
    void close();
    bool isOpen();

    // The file at the absolute `path` as a version keyed by rootDir; nothing when
    // it lies outside the root, cannot be read, is reached through a symbolic link
    // (at any component below the root), is no regular file or is over
    // snapshotSizeLimit. Touches neither the lock nor the database.
    static std::optional<Snapshot> makeSnapshot(const std::string& rootDir, const std::string& path);
    // The same with the root folder already open (for many files of one root); it stays open.
    static std::optional<Snapshot> makeSnapshot(const std::string& rootDir, int rootFolder, const std::string& path);

    // Stores the snapshot as the current version; returns the version it replaced
    // (nothing for a new row or an unchanged version). Throws FileMirrorError when
    // the write fails.
    std::optional<Snapshot> upsert(const Snapshot& snapshot);
    // Clears the current version, keeping it as the previous one; returns it.
    // Nothing (and no change) when there is no row or it is already cleared.
    // Throws FileMirrorError when the write fails.
    std::optional<Snapshot> markDeleted(const std::string& rootDir, const std::string& path);
    // Stores the snapshots as current versions in one transaction that holds the lock
    // throughout, so no other write on the connection lands in it: all of them, or none
    // when BEGIN, a write or COMMIT fails (rolled back; throws FileMirrorError). Read the
    // files before: nothing here touches the workspace.
    void upsertBatch(const std::vector<Snapshot>& snapshots);
    // Removes every row of the root. Throws FileMirrorError when that fails.
    void deleteRoot(const std::string& rootDir);
    // The stored versions of one file; nothing when there is no row. Read on a connection of its
    // own, opened with the writing one: it sees what is committed and never waits for a write.
    std::optional<Record> record(const std::string& rootDir, const std::string& path);
    // Whether the two readings are one version, as the writes compare them.
    static bool sameVersion(const Snapshot& a, const Snapshot& b);

    // One read-only SELECT over the `codebase` view of the root. Throws
    // BrokerError::application with the query's refusal or SQLite's failure.
    // Rows stop being gathered once their JSON text would pass replyLimit
    // bytes (no value may be longer either): the reply-size error,
    // "reply is more than <limit> bytes (limit <limit>)", payload too large.
    QueryResult query(const std::string& rootDir, const std::string& sql, const std::vector<std::string>& params,
                      std::size_t replyLimit = std::numeric_limits<std::size_t>::max());

    const std::filesystem::path& databasePath() const { return databasePath_; }

private:
    std::optional<Snapshot> readCurrent(const std::string& rootDir, const std::string& path);
    // Under the lock; throws SqliteError.
    std::optional<Snapshot> upsertLocked(const Snapshot& snapshot);
    std::optional<Record> readRecord(const std::string& rootDir, const std::string& path);
    void openLocked();
    // Under readerLock_; a failure leaves no reader, and the next read tries again.
    void openReaderLocked();
    void restrictPermissions() const;
    // The statement in the slot, prepared on first use; reset after each use by the caller.
    static SqliteStatement& cached(SqliteConnection& db, std::unique_ptr<SqliteStatement>& slot, const char* sql);

    const std::filesystem::path databasePath_;
    const std::chrono::milliseconds queryTimeLimit_;
    std::mutex lock_;
    std::unique_ptr<SqliteConnection> db_;
    // A watcher's load writes every file of a tree: its two statements are prepared once.
    std::unique_ptr<SqliteStatement> selectStatement_;
    std::unique_ptr<SqliteStatement> upsertStatement_;
    bool initialized_ = false;
    // The reads of record(): never behind lock_, so a write the disk holds holds no reader.
    std::mutex readerLock_;
    std::unique_ptr<SqliteConnection> reader_;
    std::unique_ptr<SqliteStatement> readerSelect_;
};

}  // namespace tamzil::files
