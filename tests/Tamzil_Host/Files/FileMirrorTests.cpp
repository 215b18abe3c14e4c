// The file mirror on a real SQLite file, checked with the sqlite3 command-line tool.
#include "Tamzil_Host/Files/FileMirror.hpp"

#include "Tamzil_Host/Files/BeneathRoot.hpp"
#include "Tamzil_Host/Files/GitBlobHash.hpp"
#include "Tamzil_Host/Files/SqliteDatabase.hpp"
#include "tests/Tamzil_Host/Files/FilesTestSupport.hpp"

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace tamzil::files::testing {
namespace {

class FileMirrorTest : public ::testing::Test {
protected:
    FileMirror::Snapshot snapshotOf(const std::string& relative, const std::string& bytes) {
        writeFile(root, relative, bytes);
        auto snapshot = FileMirror::makeSnapshot(root.string(), (root / relative).string());
        if (!snapshot) throw std::runtime_error("no snapshot of " + relative);
        return *snapshot;
    }
    std::string sqlite(const std::string& sql) {
        return runCommand({"/usr/bin/sqlite3", databasePath.string(), sql}).output;
    }
    Failure queryFailure(const std::string& sql, const std::vector<std::string>& params = {}) {
        return failureOf([&] { mirror->query(root.string(), sql, params); });
    }

    tamzil::testing::TemporaryDirectory temporary;
    std::filesystem::path root = temporary.path() / "work";
    std::filesystem::path databasePath = temporary.path() / ".tamzil" / "files.db";
    std::shared_ptr<FileMirror> mirror =
        std::make_shared<FileMirror>(databasePath, std::chrono::milliseconds(300));
};

TEST_F(FileMirrorTest, SnapshotsTextBinaryAndOversizedFiles) {
    const auto text = snapshotOf("src/a.ts", "one\ntwo\n");
    EXPECT_EQ(text.path, "src/a.ts");
    EXPECT_EQ(text.content, "one\ntwo\n");
    EXPECT_EQ(text.hash, gitBlobHash("one\ntwo\n"));
    EXPECT_EQ(text.contentLength, 8);
    EXPECT_EQ(text.lineCount, 2);
    EXPECT_EQ(text.size, 8);
    EXPECT_GT(text.lastModified, 0);

    const auto binary = snapshotOf("blob", std::string("ab\0cd", 5));
    EXPECT_TRUE(binary.isBinary);
    EXPECT_EQ(binary.content, "");
    EXPECT_EQ(binary.hash, gitBlobHash(std::string("ab\0cd", 5)));
    EXPECT_EQ(binary.lineCount, 0);

    // Not UTF-8: no content, but the hash still tells two such versions apart.
    const auto latin = snapshotOf("latin.txt", "caf\xe9");
    EXPECT_EQ(latin.content, "");
    EXPECT_EQ(latin.size, 4);
    EXPECT_EQ(latin.hash, gitBlobHash("caf\xe9"));
    EXPECT_NE(snapshotOf("latin.txt", "caf\xe8").hash, latin.hash);

    EXPECT_TRUE(snapshotOf("limit.txt", std::string(1'048'576, 'x')).size == 1'048'576);
    writeFile(root, "over.txt", std::string(1'048'577, 'x'));
    EXPECT_FALSE(FileMirror::makeSnapshot(root.string(), (root / "over.txt").string()));
    EXPECT_FALSE(FileMirror::makeSnapshot(root.string(), (root / "missing").string()));
    ::mkfifo((root / "pipe").c_str(), 0600);
    EXPECT_FALSE(FileMirror::makeSnapshot(root.string(), (root / "pipe").string()));
    // A link's target is never read, wherever it points.
    writeFile(root, "target.txt", "secret");
    std::filesystem::create_symlink(root / "target.txt", root / "link.txt");
    EXPECT_FALSE(FileMirror::makeSnapshot(root.string(), (root / "link.txt").string()));
}

TEST_F(FileMirrorTest, UpsertsRotateVersionsAndSkipUnchangedOnes) {
    const auto first = snapshotOf("a.txt", "v1\n");
    EXPECT_FALSE(mirror->upsert(first));
    EXPECT_EQ(sqlite("SELECT path, content, hash, extension, previous_content IS NULL FROM files"),
              "a.txt|v1\n|" + first.hash + "|txt|1");

    auto touched = first;
    touched.lastModified += 5'000;
    EXPECT_FALSE(mirror->upsert(touched));  // only the time changed: nothing written
    EXPECT_EQ(sqlite("SELECT last_modified FROM files"), std::to_string(first.lastModified));

    const auto second = snapshotOf("a.txt", "v2\nmore\n");
    EXPECT_EQ(mirror->upsert(second), first);
    EXPECT_EQ(sqlite("SELECT content, previous_content, previous_hash, line_count, previous_line_count FROM files"),
              "v2\nmore\n|v1\n|" + first.hash + "|2|1");

    // Deleted: cleared, gone from codebase, last version kept as previous, also on a second delete.
    EXPECT_EQ(mirror->markDeleted(root.string(), "a.txt"), second);
    EXPECT_FALSE(mirror->markDeleted(root.string(), "a.txt"));
    EXPECT_FALSE(mirror->markDeleted(root.string(), "never.txt"));
    const auto record = mirror->record(root.string(), "a.txt");
    ASSERT_TRUE(record && record->previous);
    EXPECT_EQ(record->current.hash, "");
    EXPECT_EQ(record->previous->content, "v2\nmore\n");
    EXPECT_EQ(mirror->query(root.string(), "SELECT path FROM codebase", {}).rows.size(), 0u);

    // Back again: the cleared state becomes the previous version.
    EXPECT_TRUE(mirror->upsert(second));
    EXPECT_EQ(sqlite("SELECT hash = '" + second.hash + "', previous_hash FROM files"), "1|");

    mirror->deleteRoot(root.string());
    EXPECT_EQ(sqlite("SELECT count(*) FROM files"), "0");
    EXPECT_FALSE(mirror->record(root.string(), "a.txt"));
}

TEST_F(FileMirrorTest, DatabaseIsPrivateWalAndMigratesOldSchemas) {
    mirror->upsert(snapshotOf("a.txt", "x"));
    EXPECT_EQ(sqlite("PRAGMA journal_mode"), "wal");
    struct stat info {};
    ASSERT_EQ(::stat(databasePath.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        ASSERT_EQ(::stat((databasePath.string() + suffix).c_str(), &info), 0) << suffix;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
    }
    EXPECT_EQ(sqlite("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              "idx_files_extension\nidx_files_hash\nidx_files_root_dir\nsqlite_autoindex_files_1");

    // A database made before the extension column existed gains it at the end.
    mirror->close();
    std::filesystem::remove(databasePath);
    std::filesystem::remove(databasePath.string() + "-wal");
    std::filesystem::remove(databasePath.string() + "-shm");
    sqlite("CREATE TABLE files (root_dir TEXT NOT NULL, path TEXT NOT NULL, content TEXT NOT NULL, is_binary INTEGER "
           "NOT NULL, hash TEXT NOT NULL, size INTEGER NOT NULL, content_length INTEGER NOT NULL, line_count INTEGER "
           "NOT NULL, last_modified INTEGER NOT NULL, previous_content TEXT, previous_is_binary INTEGER, previous_hash "
           "TEXT, previous_size INTEGER, previous_content_length INTEGER, previous_line_count INTEGER, "
           "previous_last_modified INTEGER, PRIMARY KEY (root_dir, path))");
    mirror->upsert(snapshotOf("b.md", "y"));
    EXPECT_EQ(sqlite("SELECT name FROM pragma_table_info('files') WHERE cid = 16"), "extension");
    EXPECT_EQ(sqlite("SELECT extension FROM files"), "md");
}

// A batch is stored whole or not at all: a write refused in its middle, or a BEGIN that cannot
// have the write lock, leaves none of it, is reported, and leaves no transaction open behind it.
TEST_F(FileMirrorTest, ABatchIsStoredWholeOrNotAtAll) {
    mirror->upsert(snapshotOf("before.txt", "0"));
    const std::vector<FileMirror::Snapshot> batch{snapshotOf("a.txt", "a"), snapshotOf("b.txt", "b"),
                                                  snapshotOf("c.txt", "c")};
    const auto stored = [&] {
        return sqlite("SELECT group_concat(path, ' ') FROM (SELECT path FROM files ORDER BY path)");
    };

    sqlite("CREATE TRIGGER refuse_b BEFORE INSERT ON files WHEN NEW.path = 'b.txt' "
           "BEGIN SELECT RAISE(ABORT, 'b refused'); END");
    try {
        mirror->upsertBatch(batch);
        ADD_FAILURE() << "a batch with a refused write was reported stored";
    } catch (const FileMirrorError& error) {
        EXPECT_NE(std::string(error.what()).find("b refused"), std::string::npos) << error.what();
    }
    EXPECT_EQ(stored(), "before.txt");
    sqlite("DROP TRIGGER refuse_b");
    mirror->upsert(snapshotOf("d.txt", "d"));  // commits on its own: nothing of the batch was left open
    EXPECT_EQ(stored(), "before.txt d.txt");

    {
        SqliteConnection writer(databasePath.string(), SQLITE_OPEN_READWRITE);
        writer.execute("BEGIN IMMEDIATE");
        EXPECT_THROW(mirror->upsertBatch(batch), FileMirrorError);  // after the connection's busy wait
        writer.execute("ROLLBACK");
    }
    EXPECT_EQ(stored(), "before.txt d.txt");
    mirror->upsertBatch(batch);
    EXPECT_EQ(stored(), "a.txt b.txt before.txt c.txt d.txt");
}

TEST_F(FileMirrorTest, AFailedOpenIsPrintedAndWritesAreReportedNotStored) {
    writeFile(temporary.path(), "blocker", "a file where the folder should be");
    FileMirror broken(temporary.path() / "blocker" / "files.db");
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(broken.upsert(snapshotOf("a.txt", "x")), FileMirrorError);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("[FileMirror] open failed: ", 0), 0u) << printed;
    EXPECT_FALSE(broken.record(root.string(), "a.txt"));
    const auto failure = failureOf([&] { broken.query(root.string(), "SELECT 1", {}); });
    EXPECT_EQ(failure.message, "file mirror database is unavailable");
    EXPECT_EQ(failure.code, "INTERNAL");
}

// A folder swapped for a link (a checkout, or by hand before the events are handled) must not
// lead a snapshot outside the root: no component below the root is followed.
TEST_F(FileMirrorTest, SnapshotsNeverFollowALinkBelowTheRoot) {
    const auto outside = temporary.path() / "outside";
    writeFile(outside, "secret.txt", "secret");
    writeFile(root, "src/own.txt", "own");
    std::filesystem::create_directory_symlink(outside, root / "linked");
    std::filesystem::create_symlink(outside / "secret.txt", root / "src" / "file-link.txt");
    std::filesystem::create_directory_symlink(root, temporary.path() / "root-link");
    ::mkfifo((root / "src" / "pipe").c_str(), 0600);

    const std::vector<std::pair<std::string, std::string>> refused = {
        {root.string(), "linked/secret.txt"},
        {root.string(), "src/file-link.txt"},
        {root.string(), "src/pipe"},
        {root.string(), "src/../../outside/secret.txt"},
        {(root / "src").string(), "../linked/secret.txt"},
    };
    for (const auto& [rootDir, relative] : refused)
        EXPECT_FALSE(FileMirror::makeSnapshot(rootDir, rootDir + "/" + relative)) << relative;
    // The root itself may be a link: the watchers resolve it once.
    const std::string linkedRoot = (temporary.path() / "root-link").string();
    const auto own = FileMirror::makeSnapshot(linkedRoot, linkedRoot + "/src/own.txt");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->path, "src/own.txt");
    EXPECT_EQ(own->content, "own");

    // The step-by-step opening, for kernels without openat2, refuses the same links.
    for (const std::string relative : {"linked/secret.txt", "src/file-link.txt", "../outside/secret.txt"})
        EXPECT_LT(openBeneathStepwise(root.string(), relative, O_RDONLY).get(), 0) << relative;
    EXPECT_GE(openBeneathStepwise(linkedRoot, "src/own.txt", O_RDONLY).get(), 0);
}

TEST_F(FileMirrorTest, QueriesSeeOnlyTheRootsCodebase) {
    mirror->upsert(snapshotOf("a.txt", "alpha\n"));
    mirror->upsert(snapshotOf("b.png", std::string("\x89PNG", 4)));
    // Another root with the same relative path, written straight into the table.
    sqlite("INSERT INTO files (root_dir, path, content, is_binary, hash, size, content_length, line_count, "
           "last_modified, extension) VALUES ('/elsewhere', 'a.txt', 'secret', 0, 'h', 6, 6, 1, 0, 'txt')");

    const auto result = mirror->query(root.string(), "  select path, content, is_binary from codebase order by path;; ", {});
    EXPECT_EQ(result.columns, (std::vector<std::string>{"path", "content", "is_binary"}));
    ASSERT_EQ(result.rows.size(), 2u);
    EXPECT_EQ(result.rows[0]["content"], "alpha\n");
    EXPECT_EQ(result.rows[1]["is_binary"], 1);

    const auto values = mirror->query(root.string(), "SELECT x'00ff' AS b, NULL AS n, 1.5 AS f, ? AS p, ? AS q FROM codebase LIMIT 1",
                                      {"first", "second"});
    ASSERT_EQ(values.rows.size(), 1u);
    EXPECT_EQ(values.rows[0]["b"], "AP8=");
    EXPECT_TRUE(values.rows[0]["n"].is_null());
    EXPECT_EQ(values.rows[0]["f"], 1.5);
    EXPECT_EQ(values.rows[0]["p"], "first");
    EXPECT_EQ(values.rows[0]["q"], "second");

    const auto same = mirror->query(root.string(), "SELECT 1 AS x, 2 AS x", {});
    EXPECT_EQ(same.rows[0]["x"], 2);
}

TEST_F(FileMirrorTest, QueriesOutsideTheViewAreRefused) {
    mirror->upsert(snapshotOf("a.txt", "alpha\n"));
    const std::string onlyCodebase = "Only the `codebase` table may be queried";
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"WITH x AS (SELECT 1) SELECT * FROM x", "Only SELECT queries are allowed"},
        {"DELETE FROM codebase", "Only SELECT queries are allowed"},
        {"SELECT * FROM files", onlyCodebase},
        {"select * from main.files", onlyCodebase},
        {"SELECT a.path FROM codebase a JOIN files b ON 1", onlyCodebase},
        {"SELECT * FROM codebase, files", onlyCodebase},
        {"SELECT main.codebase.path FROM codebase", onlyCodebase},
        {"SELECT 'from files' FROM codebase", onlyCodebase},
        {"SELECT 1; SELECT 2", "Only a single SELECT statement is allowed"},
    };
    for (const auto& [sql, message] : refusals) {
        const auto failure = queryFailure(sql);
        EXPECT_EQ(failure.message, message) << sql;
        EXPECT_EQ(failure.code, "INVALID_ARGUMENT") << sql;
    }
    EXPECT_EQ(queryFailure("SELECT path FROM codebase WHERE path = ?", {"a", "b"}).message.rfind("SQL bind failed: ", 0), 0u);
    EXPECT_EQ(queryFailure("SELECT nope FROM codebase").message, "SQL prepare failed: no such column: nope");

    // What the text checks let through, the connection's authorizer still stops.
    for (const std::string sql : {"SELECT * FROM \"files\"", "SELECT * FROM [files]",
                                  "SELECT * FROM (WITH codebase AS (SELECT * FROM \"files\") SELECT * FROM codebase)",
                                  "SELECT name FROM sqlite_master", "SELECT * FROM pragma_table_info('files')"}) {
        const auto failure = queryFailure(sql);
        EXPECT_EQ(failure.message.rfind("SQL prepare failed: ", 0), 0u) << sql << ": " << failure.message;
    }
    EXPECT_EQ(sqlite("SELECT count(*) FROM files"), "1");  // nothing was changed

    // A query that would run forever is ended.
    const auto endless = queryFailure(
        "SELECT (SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c))");
    EXPECT_EQ(endless.message, "SQL query failed: interrupted");
}

}  // namespace
}  // namespace tamzil::files::testing
