// FileMirror: opening files.db, the schema and its migration, snapshots and the writes of the watchers.
#include "Tamzil_Host/Files/FileMirror.hpp"

#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/SystemLog/StandardOutputLine.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Files/BeneathRoot.hpp"
#include "Tamzil_Host/Files/FileKinds.hpp"
#include "Tamzil_Host/Files/GitBlobHash.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/Files/PosixFiles.hpp"
#include "Tamzil_Host/Files/SqliteDatabase.hpp"
#include "Tamzil_Host/Files/TextMeasures.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace tamzil::files {

namespace {

constexpr const char* schemaScript =
    "CREATE TABLE IF NOT EXISTS files ("
    "root_dir TEXT NOT NULL, path TEXT NOT NULL, content TEXT NOT NULL, is_binary INTEGER NOT NULL, "
    "hash TEXT NOT NULL, size INTEGER NOT NULL, content_length INTEGER NOT NULL, line_count INTEGER NOT NULL, "
    "last_modified INTEGER NOT NULL, previous_content TEXT, previous_is_binary INTEGER, previous_hash TEXT, "
    "previous_size INTEGER, previous_content_length INTEGER, previous_line_count INTEGER, "
    "previous_last_modified INTEGER, PRIMARY KEY (root_dir, path));"
    "CREATE INDEX IF NOT EXISTS idx_files_hash ON files(hash);"
    "CREATE INDEX IF NOT EXISTS idx_files_root_dir ON files(root_dir);";

constexpr const char* selectRow = "SELECT * FROM files WHERE root_dir = ? AND path = ?";

constexpr const char* upsertRow =
    "INSERT INTO files (root_dir, path, content, is_binary, hash, size, content_length, line_count, last_modified, "
    "extension) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(root_dir, path) DO UPDATE SET "
    "previous_content = files.content, previous_is_binary = files.is_binary, previous_hash = files.hash, "
    "previous_size = files.size, previous_content_length = files.content_length, "
    "previous_line_count = files.line_count, previous_last_modified = files.last_modified, "
    "content = excluded.content, is_binary = excluded.is_binary, hash = excluded.hash, size = excluded.size, "
    "content_length = excluded.content_length, line_count = excluded.line_count, "
    "last_modified = excluded.last_modified, extension = excluded.extension";

constexpr const char* clearRow =
    "UPDATE files SET previous_content = content, previous_is_binary = is_binary, previous_hash = hash, "
    "previous_size = size, previous_content_length = content_length, previous_line_count = line_count, "
    "previous_last_modified = last_modified, content = '', is_binary = 0, hash = '', size = 0, "
    "content_length = 0, line_count = 0, last_modified = 0 WHERE root_dir = ? AND path = ?";

// Resets a cached statement however its use ends, so no read stays open between uses.
class ResetAfterUse {
public:
    explicit ResetAfterUse(SqliteStatement& statement) : statement_(statement) {}
    ~ResetAfterUse() { statement_.reset(); }
    ResetAfterUse(const ResetAfterUse&) = delete;
    ResetAfterUse& operator=(const ResetAfterUse&) = delete;

private:
    SqliteStatement& statement_;
};

void print(const std::string& line) { platform::StandardOutputLine::write("[FileMirror] " + line); }

// Columns 0 and 1, then the seven facts starting at `first`.
FileMirror::Snapshot snapshotFrom(const SqliteStatement& row, int first) {
    FileMirror::Snapshot snapshot;
    snapshot.rootDir = row.columnText(0);
    snapshot.path = row.columnText(1);
    snapshot.content = row.columnText(first);
    snapshot.isBinary = row.columnInt64(first + 1) != 0;
    snapshot.hash = row.columnText(first + 2);
    snapshot.size = row.columnInt64(first + 3);
    snapshot.contentLength = row.columnInt64(first + 4);
    snapshot.lineCount = row.columnInt64(first + 5);
    snapshot.lastModified = row.columnInt64(first + 6);
    return snapshot;
}

// Creates the database file private to the user before SQLite opens it; the
// -wal and -shm files SQLite makes later take the database file's mode.
void createPrivateFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path.string());
    ::fchmod(fd, 0600);
    ::close(fd);
}

// The regular file at `relative` below the open root folder, at most snapshotSizeLimit bytes;
// nothing when it cannot be opened without a link, is no regular file or is larger.
std::optional<FileContents> readBelowRoot(int rootFolder, std::string_view relative) {
    const UniqueDescriptor file = openBeneath(rootFolder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (file.get() < 0) return std::nullopt;
    try {
        auto read = platform::WorkspaceFileReader::readOpened(file.get(), std::string(relative),
                                                              static_cast<std::size_t>(FileMirror::snapshotSizeLimit));
        return FileContents{std::move(read.bytes), read.info};
    } catch (const std::exception&) {
        return std::nullopt;  // unreadable, no regular file or too large: nothing to mirror
    }
}

}  // namespace

FileMirror::FileMirror(std::filesystem::path databasePath, std::chrono::milliseconds queryTimeLimit)
    : databasePath_(std::move(databasePath)), queryTimeLimit_(queryTimeLimit) {}

FileMirror::~FileMirror() = default;

bool FileMirror::sameVersion(const Snapshot& a, const Snapshot& b) {
    return a.hash == b.hash && a.size == b.size && a.contentLength == b.contentLength && a.lineCount == b.lineCount &&
           a.isBinary == b.isBinary;
}

void FileMirror::ensureOpen() {
    std::lock_guard guard(lock_);
    if (initialized_) return;
    openLocked();
}

void FileMirror::openLocked() {
    try {
        const auto folder = databasePath_.parent_path();
        platform::AtomicFile::createDirectories(folder, 0700);
        ::chmod(folder.c_str(), 0700);
        createPrivateFile(databasePath_);
        db_ = std::make_unique<SqliteConnection>(databasePath_.string(),
                                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    } catch (const std::exception& error) {
        db_.reset();
        print(std::string("open failed: ") + error.what());
        return;
    }
    // A watcher's first load writes every file of a tree, and each commit rewrites most pages of
    // the hash index: larger pages (for a new database; an existing one keeps its own) and a
    // cache that holds the indexes make far fewer reads and writes of the file.
    db_->tryExecute("PRAGMA page_size=16384");
    db_->tryExecute("PRAGMA cache_size=-8192");
    db_->tryExecute("PRAGMA journal_mode=WAL");
    db_->tryExecute("PRAGMA synchronous=NORMAL");
    db_->tryExecute("PRAGMA busy_timeout=5000");
    try {
        db_->execute(schemaScript);
    } catch (const SqliteError& error) {
        print(std::string("schema init failed: ") + error.what());
    }
    // Adds the column to databases made before it existed; fails harmlessly once it is there.
    db_->tryExecute("ALTER TABLE files ADD COLUMN extension TEXT");
    db_->tryExecute("CREATE INDEX IF NOT EXISTS idx_files_extension ON files(extension)");
    restrictPermissions();
    initialized_ = true;
    std::lock_guard reading(readerLock_);
    if (!reader_) openReaderLocked();
}

void FileMirror::openReaderLocked() {
    readerSelect_.reset();
    try {
        reader_ = std::make_unique<SqliteConnection>(databasePath_.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        reader_->tryExecute("PRAGMA busy_timeout=5000");
        // Its first read opens the write-ahead log and its index: done now, with the writing
        // connection, not at a first look that may come while the state disk hangs.
        reader_->tryExecute("PRAGMA schema_version");
    } catch (const std::exception& error) {
        reader_.reset();
        print(std::string("reader open failed: ") + error.what());
    }
}

void FileMirror::restrictPermissions() const {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = databasePath_.string() + suffix;
        ::chmod(path.c_str(), 0600);  // a file not made yet is fine
    }
}

SqliteStatement& FileMirror::cached(SqliteConnection& db, std::unique_ptr<SqliteStatement>& slot, const char* sql) {
    if (!slot) slot = std::make_unique<SqliteStatement>(db.prepare(sql));
    return *slot;
}

void FileMirror::close() {
    std::lock_guard guard(lock_);
    selectStatement_.reset();
    upsertStatement_.reset();
    db_.reset();
    initialized_ = false;
    std::lock_guard reading(readerLock_);
    readerSelect_.reset();
    reader_.reset();
}

bool FileMirror::isOpen() {
    std::lock_guard guard(lock_);
    return db_ != nullptr;
}

std::optional<FileMirror::Snapshot> FileMirror::makeSnapshot(const std::string& rootDir, const std::string& path) {
    const UniqueDescriptor rootFolder = openRootFolder(rootDir);
    if (rootFolder.get() < 0) return std::nullopt;
    return makeSnapshot(rootDir, rootFolder.get(), path);
}

std::optional<FileMirror::Snapshot> FileMirror::makeSnapshot(const std::string& rootDir, int rootFolder,
                                                             const std::string& path) {
    const std::string base = rootDir == "/" ? std::string() : rootDir;
    if (!path.starts_with(base + "/") || path.size() == base.size() + 1) return std::nullopt;
    // No symbolic link is followed on the way: a folder swapped for one (a checkout,
    // or by hand before the events are handled) would lead outside the root.
    auto contents = readBelowRoot(rootFolder, std::string_view(path).substr(base.size() + 1));
    if (!contents) return std::nullopt;
    Snapshot snapshot;
    snapshot.rootDir = rootDir;
    snapshot.path = relativePath(rootDir, path);
    snapshot.isBinary = isBinaryContent(path, contents->bytes);
    // The hash is always of the bytes on disk, so a change that is not UTF-8 still shows.
    snapshot.hash = gitBlobHash(contents->bytes);
    if (!snapshot.isBinary && platform::UnicodeText::isValidUtf8(contents->bytes)) {
        snapshot.content = std::move(contents->bytes);
        snapshot.contentLength = static_cast<std::int64_t>(snapshot.content.size());
        snapshot.lineCount = snapshotLineCount(snapshot.content);
    }
    snapshot.size = contents->info.st_size;
    snapshot.lastModified = modificationTimeMs(contents->info);
    return snapshot;
}

std::optional<FileMirror::Snapshot> FileMirror::readCurrent(const std::string& rootDir, const std::string& path) {
    auto& row = cached(*db_, selectStatement_, selectRow);
    const ResetAfterUse reset(row);
    row.bindText(1, rootDir);
    row.bindText(2, path);
    if (!row.step()) return std::nullopt;
    return snapshotFrom(row, 2);
}

std::optional<FileMirror::Record> FileMirror::readRecord(const std::string& rootDir, const std::string& path) {
    auto& row = cached(*reader_, readerSelect_, selectRow);
    const ResetAfterUse reset(row);
    row.bindText(1, rootDir);
    row.bindText(2, path);
    if (!row.step()) return std::nullopt;
    Record record{snapshotFrom(row, 2), std::nullopt};
    if (row.columnType(9) != SqliteStatement::ColumnType::null) record.previous = snapshotFrom(row, 9);
    return record;
}

std::optional<FileMirror::Snapshot> FileMirror::upsertLocked(const Snapshot& snapshot) {
    auto stored = readCurrent(snapshot.rootDir, snapshot.path);
    if (stored && sameVersion(*stored, snapshot)) return std::nullopt;
    auto& write = cached(*db_, upsertStatement_, upsertRow);
    const ResetAfterUse reset(write);
    write.bindText(1, snapshot.rootDir);
    write.bindText(2, snapshot.path);
    write.bindText(3, snapshot.content);
    write.bindInt64(4, snapshot.isBinary ? 1 : 0);
    write.bindText(5, snapshot.hash);
    write.bindInt64(6, snapshot.size);
    write.bindInt64(7, snapshot.contentLength);
    write.bindInt64(8, snapshot.lineCount);
    write.bindInt64(9, snapshot.lastModified);
    write.bindText(10, lowercasedPathExtension(snapshot.path));
    write.step();
    return stored;
}

std::optional<FileMirror::Snapshot> FileMirror::upsert(const Snapshot& snapshot) {
    ensureOpen();
    std::lock_guard guard(lock_);
    if (!db_) throw FileMirrorError("file mirror database is unavailable");
    try {
        return upsertLocked(snapshot);
    } catch (const SqliteError& error) {
        throw FileMirrorError(std::string("file mirror write failed: ") + error.what());
    }
}

void FileMirror::upsertBatch(const std::vector<Snapshot>& snapshots) {
    if (snapshots.empty()) return;
    ensureOpen();
    std::lock_guard guard(lock_);
    if (!db_) throw FileMirrorError("file mirror database is unavailable");
    try {
        db_->execute("BEGIN IMMEDIATE");
        for (const auto& snapshot : snapshots) upsertLocked(snapshot);
        db_->execute("COMMIT");
    } catch (const SqliteError& error) {
        // Whatever of the batch is still pending goes; SQLite may have rolled it back already.
        db_->tryExecute("ROLLBACK");
        throw FileMirrorError(std::string("file mirror batch not stored: ") + error.what());
    }
}

std::optional<FileMirror::Snapshot> FileMirror::markDeleted(const std::string& rootDir, const std::string& path) {
    ensureOpen();
    std::lock_guard guard(lock_);
    if (!db_) throw FileMirrorError("file mirror database is unavailable");
    try {
        auto stored = readCurrent(rootDir, path);
        // A row already cleared keeps the version it last held as its previous one.
        if (!stored || stored->hash.empty()) return std::nullopt;
        auto clear = db_->prepare(clearRow);
        clear.bindText(1, rootDir);
        clear.bindText(2, path);
        clear.step();
        return stored;
    } catch (const SqliteError& error) {
        throw FileMirrorError(std::string("file mirror write failed: ") + error.what());
    }
}

void FileMirror::deleteRoot(const std::string& rootDir) {
    ensureOpen();
    std::lock_guard guard(lock_);
    if (!db_) throw FileMirrorError("file mirror database is unavailable");
    try {
        auto remove = db_->prepare("DELETE FROM files WHERE root_dir = ?");
        remove.bindText(1, rootDir);
        remove.step();
    } catch (const SqliteError& error) {
        throw FileMirrorError(std::string("file mirror write failed: ") + error.what());
    }
}

std::optional<FileMirror::Record> FileMirror::record(const std::string& rootDir, const std::string& path) {
    bool readerOpen = false;
    {
        std::lock_guard reading(readerLock_);
        readerOpen = reader_ != nullptr;
    }
    if (!readerOpen) {
        // Made with the writing connection: only a mirror not opened yet, or a reader whose
        // open failed, waits for that connection here.
        ensureOpen();
        if (!isOpen()) return std::nullopt;
        std::lock_guard reading(readerLock_);
        if (!reader_) openReaderLocked();
    }
    std::lock_guard reading(readerLock_);
    if (!reader_) return std::nullopt;
    try {
        return readRecord(rootDir, path);
    } catch (const SqliteError& error) {
        print(std::string("record read failed: ") + error.what());
        return std::nullopt;
    }
}

}  // namespace tamzil::files
