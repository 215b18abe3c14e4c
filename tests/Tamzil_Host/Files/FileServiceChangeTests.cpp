// fs.write, mkdir, browse_mkdir, edit, rename, delete, previous and sql against the real disk and mirror.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Files/GitBlobHash.hpp"
#include "tests/Tamzil_Host/Files/FilesTestSupport.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace tamzil::files::testing {
namespace {

class FileChangeTest : public FileServiceTest {
protected:
    v1::fs::WriteResponse write(const std::string& path, const std::string& content) {
        auto request = inWorkspace<v1::fs::WriteRequest>();
        request.set_path(path);
        request.set_content(content);
        return service->write(request);
    }
    v1::fs::EditResponse edit(const std::string& path, const std::string& command, const std::string& content = {},
                              const std::string& oldString = {}, const std::string& newString = {}, int line = 0) {
        auto request = inWorkspace<v1::fs::EditRequest>();
        request.set_path(path);
        request.set_command(command);
        request.set_content(content);
        request.set_old_str(oldString);
        request.set_new_str(newString);
        request.set_insert_line(line);
        return service->edit(request);
    }
    Failure editFailure(const std::string& path, const std::string& command, const std::string& content = {},
                        const std::string& oldString = {}, int line = 0) {
        return failureOf([&] { edit(path, command, content, oldString, "X", line); });
    }
    v1::fs::RenameResponse rename(const std::string& from, const std::string& to) {
        auto request = inWorkspace<v1::fs::RenameRequest>();
        request.set_old_path(from);
        request.set_new_path(to);
        return service->rename(request);
    }
    v1::fs::DeleteResponse remove(const std::string& path, bool isDirectory = false) {
        auto request = inWorkspace<v1::fs::DeleteRequest>();
        request.set_path(path);
        request.set_is_directory(isDirectory);
        return service->remove(request);
    }
    v1::fs::PreviousResponse previous(const std::string& path) {
        auto request = inWorkspace<v1::fs::PreviousRequest>();
        request.set_path(path);
        return io.run(service->previous(request));
    }
    void mirrorNow(const std::string& relative) {
        mirror->upsert(*FileMirror::makeSnapshot(root.string(), (root / relative).string()));
    }
};

TEST_F(FileChangeTest, WritesMakeFoldersAndReplaceFilesWhole) {
    const auto reply = write("src/new/a.txt", "hello\n");
    EXPECT_EQ(reply.path(), "src/new/a.txt");
    EXPECT_EQ(reply.hash(), gitBlobHash("hello\n"));
    EXPECT_EQ(reply.size(), 6);
    EXPECT_FALSE(reply.skipped());
    EXPECT_GT(reply.mtime_ms(), 0);
    EXPECT_EQ(readFile(root / "src/new/a.txt"), "hello\n");
    EXPECT_EQ(write("empty", "").hash(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");

    ::chmod((root / "src/new/a.txt").c_str(), 0640);
    write("src/new/a.txt", "again");
    struct stat info {};
    ::stat((root / "src/new/a.txt").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0640u);  // the replaced file keeps its permissions

    EXPECT_EQ(write("limit", std::string(52'428'800, 'x')).size(), 52'428'800);
    const auto over = failureOf([&] { write("limit", std::string(52'428'801, 'y')); });
    EXPECT_EQ(over.message, "content exceeds max write size (52428801 > 52428800)");
    EXPECT_EQ(over.code, "INVALID_ARGUMENT");
    EXPECT_EQ(std::filesystem::file_size(root / "limit"), 52'428'800u);

    EXPECT_EQ(failureOf([&] { write("  ", "x"); }).message, "path is required");
    EXPECT_EQ(failureOf([&] { write(".", "x"); }).code, "other");  // the root is a folder
}

TEST_F(FileChangeTest, MkdirAndBrowseMkdir) {
    auto request = inWorkspace<v1::fs::MkdirRequest>();
    request.set_path("a/b/c");
    EXPECT_EQ(service->mkdir(request).path(), "a/b/c");
    EXPECT_EQ(service->mkdir(request).path(), "a/b/c");
    EXPECT_TRUE(std::filesystem::is_directory(root / "a/b/c"));
    writeFile(root, "file", "");
    request.set_path("file/sub");
    EXPECT_EQ(failureOf([&] { service->mkdir(request); }).code, "other");

    v1::fs::BrowseMkdirRequest browse;
    browse.set_name("Projects");
    EXPECT_EQ(service->browseMkdir(browse).full_path(), (home / "Projects").string());
    const auto twice = failureOf([&] { service->browseMkdir(browse); });
    EXPECT_EQ(twice.message, "\u201CProjects\u201D already exists");
    EXPECT_EQ(twice.code, "CONFLICT");
    browse.set_parent("~/Projects");
    browse.set_name("  new folder\t");
    EXPECT_EQ(service->browseMkdir(browse).full_path(), (home / "Projects" / "new folder").string());

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"a/b", "folder name can't contain a path separator"}, {"..", "folder name can't contain a path separator"},
        {".", "folder name can't contain a path separator"},   {"   ", "folder name is required"}};
    for (const auto& [name, message] : refused) {
        browse.set_name(name);
        EXPECT_EQ(failureOf([&] { service->browseMkdir(browse); }).message, message) << name;
    }
    browse.set_parent((root / "file").string());
    browse.set_name("x");
    const auto parent = failureOf([&] { service->browseMkdir(browse); });
    EXPECT_EQ(parent.message, "parent folder not found");
    EXPECT_EQ(parent.code, "NOT_FOUND");
}

TEST_F(FileChangeTest, EditCommandsReportBeforeAndAfter) {
    const auto added = edit(" new/a.txt ", "", "a\nb");
    EXPECT_EQ(added.path(), " new/a.txt ");
    EXPECT_EQ(added.command(), "write");
    EXPECT_EQ(added.kind(), "added");
    EXPECT_EQ(added.hash_before(), gitBlobHash(""));
    EXPECT_EQ(added.lines_after(), 2);
    EXPECT_EQ(added.lines_added(), 2);
    EXPECT_EQ(readFile(root / "new/a.txt"), "a\nb");

    const auto inserted = edit("new/a.txt", "insert", "top", {}, {}, 0);
    EXPECT_EQ(inserted.content_after(), "top\na\nb");
    EXPECT_EQ(inserted.kind(), "modified");
    EXPECT_EQ(edit("new/a.txt", "insert", "end", {}, {}, 3).content_after(), "top\na\nb\nend");
    EXPECT_EQ(editFailure("new/a.txt", "insert", "x", {}, 5).message, "insert_line out of range");
    EXPECT_EQ(editFailure("new/a.txt", "insert", "x", {}, -1).message, "insert_line out of range");
    writeFile(root, "feed.txt", "a\n");
    EXPECT_EQ(edit("feed.txt", "insert", "z", {}, {}, 2).content_after(), "a\n\nz");
    const auto created = edit("fresh.txt", "insert", "only", {}, {}, 0);
    EXPECT_EQ(created.kind(), "modified");
    EXPECT_EQ(readFile(root / "fresh.txt"), "only\n");

    writeFile(root, "aaa.txt", "aaa");
    const auto replaced = edit("aaa.txt", "str_replace", {}, "aa", "X");
    EXPECT_EQ(replaced.content_after(), "Xa");
    EXPECT_EQ(replaced.length_before(), 3);
    EXPECT_EQ(replaced.length_after(), 2);
    EXPECT_EQ(replaced.hash_after(), gitBlobHash("Xa"));
    writeFile(root, "twice.txt", "ab ab");
    const auto twice = editFailure("twice.txt", "str_replace", {}, "ab");
    EXPECT_EQ(twice.message, "old_str matches multiple locations; refusing to replace");
    EXPECT_EQ(twice.code, "CONFLICT");
    EXPECT_EQ(editFailure("twice.txt", "str_replace", {}, "zz").code, "NOT_FOUND");
    EXPECT_EQ(editFailure("twice.txt", "str_replace", {}, "").message, "old_str is required for str_replace");
    EXPECT_EQ(editFailure("absent.txt", "str_replace", {}, "a").message, "old_str not found in file");
    EXPECT_FALSE(std::filesystem::exists(root / "absent.txt"));
    EXPECT_EQ(editFailure("twice.txt", "Write").message, "unsupported edit command: Write");
    EXPECT_EQ(editFailure("../x", "write").message, "path escapes workspace root");
    EXPECT_EQ(editFailure("/etc/passwd", "write").message, "path must be a non-empty repo-relative string");
}

TEST_F(FileChangeTest, StrReplaceMatchesEitherSpellingOfACharacterButNeverHalfOfOne) {
    const std::string composed = "caf\xC3\xA9";    // e with acute, one code point
    const std::string decomposed = "cafe\xCC\x81";  // e, then the combining acute
    const std::string hangul = "\xEA\xB0\x80";      // one syllable
    const std::string jamo = "\xE1\x84\x80\xE1\x85\xA1";  // its two letters
    struct Case {
        std::string text, oldString, expected;  // expected: the new text, or the error code
    };
    const std::vector<Case> cases = {
        {decomposed + "!", composed, "X!"},
        {"\xC3\xA9 " + composed + "!", decomposed, "\xC3\xA9 X!"},  // offsets stay right after a decomposed piece
        {"a\xCC\xA3\xCC\x81.", "a\xCC\x81\xCC\xA3", "X."},       // marks in another order are the same text
        {"<" + jamo + ">", hangul, "<X>"},
        {decomposed, "cafe", "NOT_FOUND"},   // the accent belongs to the e
        {composed, "cafe", "NOT_FOUND"},
        {hangul, "\xE1\x84\x80", "NOT_FOUND"},
        {composed + " " + decomposed, composed, "CONFLICT"},
        {decomposed + "caf", "caf", "CONFLICT"},
    };
    for (const auto& [text, oldString, expected] : cases) {
        writeFile(root, "accents.txt", text);
        if (expected == "NOT_FOUND" || expected == "CONFLICT") {
            EXPECT_EQ(failureOf([&] { edit("accents.txt", "str_replace", {}, oldString, "X"); }).code, expected) << text;
            EXPECT_EQ(readFile(root / "accents.txt"), text);
        } else {
            EXPECT_EQ(edit("accents.txt", "str_replace", {}, oldString, "X").content_after(), expected) << text;
            EXPECT_EQ(readFile(root / "accents.txt"), expected);
        }
    }
}

TEST_F(FileChangeTest, EditNeverLosesWhatItCannotRead) {
    writeFile(root, "latin.txt", "caf\xe9\n");
    for (const std::string command : {"insert", "str_replace"}) {
        const auto failure = editFailure("latin.txt", command, "x", "caf", 0);
        EXPECT_EQ(failure.message, "failed to decode text file as UTF-8") << command;
        EXPECT_EQ(failure.code, "INVALID_ARGUMENT");
    }
    EXPECT_EQ(readFile(root / "latin.txt"), "caf\xe9\n");
    EXPECT_EQ(editFailure("", "delete").message, "path must be a non-empty repo-relative string");
    EXPECT_EQ(editFailure(".", "delete").message, "refusing to delete project root");
    std::filesystem::create_directories(root / "dir/inner");
    EXPECT_EQ(editFailure("dir", "delete").message, "path is a directory");
    EXPECT_TRUE(std::filesystem::exists(root / "dir/inner"));

    const auto deleted = edit("latin.txt", "delete");
    EXPECT_EQ(deleted.kind(), "deleted");
    EXPECT_EQ(deleted.hash_before(), gitBlobHash("caf\xe9\n"));
    EXPECT_EQ(deleted.content_before(), "");
    EXPECT_FALSE(std::filesystem::exists(root / "latin.txt"));
    const auto nothing = edit("latin.txt", "delete");
    EXPECT_EQ(nothing.hash_before(), gitBlobHash(""));
    EXPECT_EQ(nothing.lines_removed(), 0);
}

// A file past the read limit is never read whole: the edits that need its text are
// refused, and a whole write or a delete still goes ahead without its old bytes.
TEST_F(FileChangeTest, EditNeverReadsAFilePastTheReadLimit) {
    writeFile(root, "big.txt", "a");
    const auto big = root / "big.txt";
    std::filesystem::resize_file(big, 8ull << 30);  // sparse: 8 GiB that take no room
    for (const std::string command : {"insert", "str_replace"}) {
        const auto failure = editFailure("big.txt", command, "x", "a", 0);
        EXPECT_EQ(failure.message, "file exceeds max read size (8589934592 > 52428800)") << command;
        EXPECT_EQ(failure.code, "INVALID_ARGUMENT");
    }
    EXPECT_EQ(std::filesystem::file_size(big), 8ull << 30);
    const auto written = edit("big.txt", "write", "small");
    EXPECT_EQ(written.hash_before(), gitBlobHash(""));
    EXPECT_EQ(readFile(big), "small");
}

TEST_F(FileChangeTest, RenameNeverReplacesAndDeleteNeverTakesTheRoot) {
    writeFile(root, "src/a.txt", "a");
    const auto moved = rename("src/a.txt", "docs/b/a.txt");
    EXPECT_EQ(moved.old_path(), "src/a.txt");
    EXPECT_EQ(moved.new_path(), "docs/b/a.txt");
    EXPECT_EQ(readFile(root / "docs/b/a.txt"), "a");

    const auto same = rename("docs/./b/a.txt", "docs/x/../b/a.txt");
    EXPECT_EQ(same.old_path(), same.new_path());
    writeFile(root, "other.txt", "other");
    EXPECT_EQ(failureOf([&] { rename("other.txt", "docs/b/a.txt"); }).code, "other");
    EXPECT_EQ(readFile(root / "docs/b/a.txt"), "a");
    EXPECT_EQ(readFile(root / "other.txt"), "other");
    EXPECT_EQ(failureOf([&] { rename(".", "x"); }).message, "refusing to rename project root");
    EXPECT_EQ(failureOf([&] { rename("other.txt", "."); }).code, "other");

    EXPECT_EQ(remove("docs", false).kind(), "deleted");
    EXPECT_FALSE(std::filesystem::exists(root / "docs"));
    EXPECT_EQ(remove("other.txt", true).path(), "other.txt");
    for (const std::string path : {".", "src/.."})
        EXPECT_EQ(failureOf([&] { remove(path); }).message, "refusing to delete project root");
    EXPECT_EQ(failureOf([&] { remove("missing"); }).code, "other");
}

// The system ends a path at its first NUL byte: "sub/..\0x" would pass as a name below sub and
// then act on sub/.. (the root). Every method refuses such a path before it touches the disk.
TEST_F(FileChangeTest, APathWithANulByteIsRefusedByEveryMethod) {
    writeFile(root, "sub/keep.txt", "keep");
    const std::string intoRoot("sub/..\0x", 8);
    const auto read = [&](const std::string& path) {
        auto request = inWorkspace<v1::fs::ReadRequest>();
        request.set_path(path);
        service->read(request);
    };
    const auto mkdir = [&](const std::string& path) {
        auto request = inWorkspace<v1::fs::MkdirRequest>();
        request.set_path(path);
        service->mkdir(request);
    };
    const auto browse = [&](const std::string& path) {
        v1::fs::BrowseRequest request;
        request.set_path(path);
        service->browse(request);
    };
    const auto browseMkdir = [&](const std::string& parent, const std::string& name) {
        v1::fs::BrowseMkdirRequest request;
        request.set_parent(parent);
        request.set_name(name);
        service->browseMkdir(request);
    };
    const std::vector<std::pair<std::string, std::function<void()>>> attempts = {
        {"delete", [&] { remove(intoRoot, true); }},
        {"write", [&] { write(intoRoot, "x"); }},
        {"mkdir", [&] { mkdir(intoRoot); }},
        {"rename from", [&] { rename(intoRoot, "moved"); }},
        {"rename to", [&] { rename("sub/keep.txt", std::string("..\0x", 4)); }},
        {"edit", [&] { edit(intoRoot, "delete"); }},
        {"read", [&] { read(intoRoot); }},
        {"previous", [&] { previous(intoRoot); }},
        {"browse", [&] { browse(root.string() + std::string("\0x", 2)); }},
        {"browse_mkdir parent", [&] { browseMkdir(root.string() + std::string("/sub\0x", 6), "n"); }},
        {"browse_mkdir name", [&] { browseMkdir(root.string(), std::string("n\0x", 3)); }},
        {"workspace", [&] {
             auto request = inWorkspace<v1::fs::WriteRequest>();
             request.mutable_workspace()->set_cwd(root.string() + std::string("\0/..", 4));
             request.set_path("x");
             service->write(request);
         }},
    };
    for (const auto& [method, attempt] : attempts) {
        const auto failure = failureOf(attempt);
        EXPECT_EQ(failure.message, "path must not contain a NUL byte") << method;
        EXPECT_EQ(failure.code, "INVALID_ARGUMENT") << method;
    }
    EXPECT_EQ(readFile(root / "sub/keep.txt"), "keep");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 1);
}

// On Linux two spellings of "café" (composed, or e and a combining accent) are two folders:
// the composed workspace's neighbour in the other spelling is outside it.
TEST_F(FileChangeTest, AnotherSpellingOfTheRootsNameIsAnotherFolder) {
    const auto workspaceFolder = temporary.path() / "caf\xc3\xa9";
    const auto neighbour = temporary.path() / "cafe\xcc\x81";
    writeFile(neighbour, "secret.txt", "secret");
    writeFile(workspaceFolder, "own.txt", "own");
    v1::Workspace composed;
    composed.set_cwd(workspaceFolder.string());
    const std::string across = "../cafe\xcc\x81/secret.txt";
    const std::vector<std::pair<std::string, std::function<void()>>> attempts = {
        {"read", [&] {
             v1::fs::ReadRequest request;
             *request.mutable_workspace() = composed;
             request.set_path(across);
             service->read(request);
         }},
        {"write", [&] {
             v1::fs::WriteRequest request;
             *request.mutable_workspace() = composed;
             request.set_path(across);
             request.set_content("taken");
             service->write(request);
         }},
        {"rename", [&] {
             v1::fs::RenameRequest request;
             *request.mutable_workspace() = composed;
             request.set_old_path(across);
             request.set_new_path("stolen.txt");
             service->rename(request);
         }},
        {"delete", [&] {
             v1::fs::DeleteRequest request;
             *request.mutable_workspace() = composed;
             request.set_path(across);
             service->remove(request);
         }},
    };
    for (const auto& [method, attempt] : attempts)
        EXPECT_EQ(failureOf(attempt).message, "path is outside the project root") << method;
    EXPECT_EQ(readFile(neighbour / "secret.txt"), "secret");
    EXPECT_FALSE(std::filesystem::exists(workspaceFolder / "stolen.txt"));

    v1::fs::ReadRequest inside;
    *inside.mutable_workspace() = composed;
    inside.set_path("../caf\xc3\xa9/own.txt");  // the root's own spelling stays inside
    EXPECT_EQ(service->read(inside).content(), "own");
}

TEST_F(FileChangeTest, PreviousComparesTheLiveFileWithTheMirror) {
    writeFile(root, "a.txt", "one\n");
    mirrorNow("a.txt");
    writeFile(root, "a.txt", "two\n");  // changed; the watcher has not stored it yet
    const auto ahead = previous("a.txt");
    EXPECT_EQ(ahead.current().content(), "two\n");
    EXPECT_EQ(ahead.previous().content(), "one\n");
    auto lines = structuredLines("fs.previous");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[fs.previous] using live current with mirror current as previous {\"path\":\"a.txt\","
                             "\"attempt\":1,\"reason\":\"live_ahead_of_mirror\"",
                             0),
              0u)
        << lines[0];

    mirrorNow("a.txt");
    const auto ready = previous((root / "a.txt").string());  // an absolute path inside the root
    EXPECT_EQ(ready.current().content(), "two\n");
    EXPECT_EQ(ready.previous().content(), "one\n");

    std::filesystem::remove(root / "a.txt");
    mirror->markDeleted(root.string(), "a.txt");
    const auto gone = previous("a.txt");
    EXPECT_EQ(gone.current().hash(), "");
    EXPECT_EQ(gone.previous().content(), "two\n");

    writeFile(root, "b.txt", "b\n");
    mirrorNow("b.txt");
    structuredLog->clear();
    const auto waited = previous("b.txt");
    EXPECT_EQ(waited.current().content(), "b\n");
    EXPECT_FALSE(waited.has_previous());
    lines = structuredLines("fs.previous");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("[fs.previous] waiting for previous snapshot", 0), 0u);
    EXPECT_EQ(lines[3].rfind("[fs.previous] returning mirror snapshot after retries", 0), 0u);

    structuredLog->clear();
    EXPECT_FALSE(previous("never.txt").has_current());
    lines = structuredLines("fs.previous");
    EXPECT_EQ(lines.back(), "[fs.previous] no mirror snapshot after retries {\"path\":\"never.txt\",\"attempts\":4}");

    EXPECT_EQ(failureOf([&] { previous(""); }).message, "path is required");
    EXPECT_EQ(failureOf([&] { previous("   "); }).message, "path is required");
    EXPECT_EQ(failureOf([&] { previous(root.string()); }).message, "path is required");
}

TEST_F(FileChangeTest, SqlScopesRowsToTheWorkspace) {
    writeFile(root, "a.txt", "alpha\n");
    mirrorNow("a.txt");
    tamzil::testing::TemporaryDirectory other;
    writeFile(other.path(), "a.txt", "secret\n");
    mirror->upsert(*FileMirror::makeSnapshot(other.path().string(), (other.path() / "a.txt").string()));

    auto request = inWorkspace<v1::fs::SqlRequest>();
    request.set_query("  SELECT path, content FROM codebase WHERE path = ?;");
    request.add_params("a.txt");
    const auto reply = service->sql(request);
    EXPECT_EQ(reply.query(), "  SELECT path, content FROM codebase WHERE path = ?;");
    EXPECT_EQ(nlohmann::json::parse(reply.rows_json()), nlohmann::json::parse(R"([{"path":"a.txt","content":"alpha\n"}])"));
    EXPECT_EQ(reply.row_count(), 1);
    EXPECT_EQ(reply.columns_size(), 2);

    request.set_query("SELECT path FROM codebase WHERE path = 'nothing'");
    request.clear_params();
    const auto empty = service->sql(request);
    EXPECT_EQ(empty.rows_json(), "[]");
    EXPECT_EQ(empty.row_count(), 0);
    EXPECT_EQ(empty.columns(0), "path");
}

// Text that is not UTF-8 is repaired, not thrown on; a reply stops growing at its limit,
// however many rows or however long a value the query would make.
TEST_F(FileChangeTest, SqlRepliesAreUtf8AndBoundedWhileGathered) {
    auto request = inWorkspace<v1::fs::SqlRequest>();
    request.set_query("select cast(x'ff' as text) as t");
    EXPECT_EQ(nlohmann::json::parse(service->sql(request).rows_json()), nlohmann::json::parse(R"([{"t":"\ufffd"}])"));

    FileService::Dependencies dependencies;
    dependencies.mirror = mirror;
    dependencies.logger = &logger;
    dependencies.homeDirectory = home.string();
    dependencies.sqlReplyLimit = 65'536;
    const auto bounded = FileService::create(std::move(dependencies));
    const std::string counting = "SELECT x FROM (WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT x FROM r)";
    for (const std::string& query : std::vector<std::string>{counting, "SELECT randomblob(100000) AS b"}) {
        request.set_query(query);
        const auto failure = failureOf([&] { bounded->sql(request); });
        EXPECT_EQ(failure.message, "reply is more than 65536 bytes (limit 65536)") << query;
        EXPECT_EQ(failure.code, "PAYLOAD_TOO_LARGE") << query;
    }
    request.set_query(counting + " LIMIT 1000");
    EXPECT_EQ(bounded->sql(request).row_count(), 1000);
}

TEST_F(FileChangeTest, TableRowsRunOffTheCallersThread) {
    const auto& table = service->methodTable();
    std::vector<std::string> names;
    for (const auto& [name, entry] : table) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"browse", "browse_mkdir", "delete", "edit", "env_files", "ls", "mkdir",
                                               "previous", "read", "read_many", "rename", "sql", "tree", "write"}));
    EXPECT_THROW(service->addMethods({{"search", table.at("read")}}), std::logic_error);

    // A request that waits between looks at the mirror leaves the caller's thread free for a
    // read. Its pauses end only when this test steps the clock.
    platform::TimerClock::Hold hold;
    constexpr const char* pause = "previous snapshot retry pause";
    writeFile(root, "a.txt", "a");
    auto previousRequest = inWorkspace<v1::fs::PreviousRequest>();
    previousRequest.set_path("a.txt");
    auto pending = boost::asio::co_spawn(
        io.context(), table.at("previous")(previousRequest.SerializeAsString(), {}, "user-1"), boost::asio::use_future);
    ASSERT_TRUE(hold.awaitWaits(pause, 1));
    auto readRequest = inWorkspace<v1::fs::ReadRequest>();
    readRequest.set_path("a.txt");
    const auto reply = io.run(table.at("read")(readRequest.SerializeAsString(), {}, "user-1"));
    v1::fs::ReadResponse read;
    ASSERT_TRUE(read.ParseFromString(reply.payload));
    EXPECT_EQ(read.content(), "a");
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    for (int look = 1; look < FileService::previousAttempts; ++look) ASSERT_TRUE(hold.awaitAndExpire(pause, look));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NO_THROW(pending.get());
}

TEST_F(FileServiceTest, ExtraRowsJoinTheTableBeforeItsFirstUse) {
    service->addMethods({{"search", [](std::string, bus::BusRequestContext, std::string) -> boost::asio::awaitable<bus::BusRpcReply> {
                              co_return bus::BusRpcReply{"found", {}};
                          }}});
    EXPECT_THROW(service->addMethods({{"read", nullptr}}), std::logic_error);
    EXPECT_EQ(service->methodTable().size(), 15u);
    EXPECT_EQ(io.run(service->methodTable().at("search")("", {}, "u")).payload, "found");
}

}  // namespace
}  // namespace tamzil::files::testing
