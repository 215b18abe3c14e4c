// fs.read and fs.read_many on fixture files: ranges, statistics, kinds, limits and refusals.
#include "Tamzil_Host/Files/FileReadFactsCache.hpp"
#include "Tamzil_Host/Files/GitBlobHash.hpp"
#include "tests/Tamzil_Host/Files/FilesTestSupport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tamzil::files::testing {
namespace {

class FileReadTest : public FileServiceTest {
protected:
    v1::fs::ReadResponse read(const std::string& path, int startLine = 0, int endLine = 0) {
        auto request = inWorkspace<v1::fs::ReadRequest>();
        request.set_path(path);
        request.set_start_line(startLine);
        request.set_end_line(endLine);
        return service->read(request);
    }
    Failure readFailure(const std::string& path, int startLine = 0, int endLine = 0) {
        return failureOf([&] { read(path, startLine, endLine); });
    }
    void sparseFile(const std::string& name, off_t size) {
        const int fd = ::open((root / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
};

TEST_F(FileReadTest, WholeTextFilesCarryHashTypeAndLineStatistics) {
    writeFile(root, "src/a.md", "a\r\nb\n");
    const auto reply = read("src/a.md");
    EXPECT_EQ(reply.path(), "src/a.md");
    EXPECT_EQ(reply.content(), "a\r\nb\n");
    EXPECT_FALSE(reply.is_binary());
    EXPECT_EQ(reply.hash(), gitBlobHash("a\r\nb\n"));
    EXPECT_EQ(reply.size(), 5);
    struct stat info {};
    ::stat((root / "src/a.md").c_str(), &info);
    EXPECT_EQ(reply.mtime_ms(), info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1'000'000);
    EXPECT_EQ(reply.mime_type(), "text/markdown");
    EXPECT_EQ(reply.total_lines(), 3);
    EXPECT_EQ(reply.total_line_count(), 2);
    EXPECT_EQ(reply.total_content_length(), 4);  // CR LF is one character
    EXPECT_EQ(reply.line_start(), 1);
    EXPECT_EQ(reply.line_end(), 3);

    writeFile(root, "empty", "");
    const auto empty = read("empty");
    EXPECT_EQ(empty.content(), "");
    EXPECT_EQ(empty.line_start(), 0);
    EXPECT_EQ(empty.line_end(), 0);
    EXPECT_EQ(empty.mime_type(), "text/plain");
}

TEST_F(FileReadTest, LineRanges) {
    writeFile(root, "ab.txt", "a\nb\n");
    struct Case {
        int start, end;
        std::string content;
        int lineStart, lineEnd;
    };
    const std::vector<Case> cases = {{2, 3, "b\n", 2, 3}, {3, 3, "", 3, 3}, {2, 0, "b\n", 2, 3},
                                     {0, 1, "a", 1, 1},   {1, 99, "a\nb\n", 1, 3}};
    for (const auto& c : cases) {
        const auto reply = read("ab.txt", c.start, c.end);
        EXPECT_EQ(reply.content(), c.content) << c.start << "-" << c.end;
        EXPECT_EQ(reply.line_start(), c.lineStart);
        EXPECT_EQ(reply.line_end(), c.lineEnd);
        EXPECT_EQ(reply.hash(), gitBlobHash("a\nb\n"));
    }
    EXPECT_EQ(readFailure("ab.txt", 4, 4).message, "start_line out of range");
    EXPECT_EQ(readFailure("ab.txt", 4, 0).message, "invalid line range");  // the end defaults to the last line
    EXPECT_EQ(readFailure("ab.txt", 5, 3).message, "invalid line range");
    writeFile(root, "empty.txt", "");
    EXPECT_EQ(readFailure("empty.txt", 1, 0).message, "invalid line range");
    const auto outOfRange = readFailure("empty.txt", 1, 5);
    EXPECT_EQ(outOfRange.message, "start_line out of range");
    EXPECT_EQ(outOfRange.code, "INVALID_ARGUMENT");
}

TEST_F(FileReadTest, BinaryFilesAreWholeAndSniffedWhenTheExtensionSaysNothing) {
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    writeFile(root, "logo.png", png);
    const auto image = read("logo.png", 10, 0);
    EXPECT_TRUE(image.is_binary());
    EXPECT_EQ(image.content(), png);
    EXPECT_EQ(image.mime_type(), "image/png");
    EXPECT_EQ(image.total_lines(), 0);
    EXPECT_EQ(image.line_start(), 0);

    std::string data(9'000, 'a');
    data[8'191] = '\0';
    writeFile(root, "nul8191", data);
    EXPECT_TRUE(read("nul8191").is_binary());
    EXPECT_EQ(read("nul8191").mime_type(), "application/octet-stream");
    data[8'191] = 'a';
    data[8'192] = '\0';
    writeFile(root, "nul8192", data);
    EXPECT_FALSE(read("nul8192").is_binary());
    EXPECT_EQ(read("nul8192").mime_type(), "text/plain");

    writeFile(root, "latin.txt", "caf\xe9");
    const auto latin = readFailure("latin.txt");
    EXPECT_EQ(latin.message, "failed to decode text file as UTF-8");
    EXPECT_EQ(latin.code, "INVALID_ARGUMENT");
}

TEST_F(FileReadTest, SizeLimitAndWhatIsNotAFile) {
    sparseFile("limit.bin", 52'428'800);
    EXPECT_EQ(read("limit.bin").content().size(), 52'428'800u);
    sparseFile("over.bin", 52'428'801);
    const auto over = readFailure("over.bin");
    EXPECT_EQ(over.message, "file exceeds max read size (52428801 > 52428800)");
    EXPECT_EQ(over.code, "INVALID_ARGUMENT");

    std::filesystem::create_directories(root / "src");
    const std::vector<std::pair<std::string, std::string>> notFiles = {
        {".", "not a file: "}, {"src", "not a file: src"}, {"missing.txt", "not a file: missing.txt"},
        {"fifo", "not a file: fifo"}};
    ::mkfifo((root / "fifo").c_str(), 0600);  // a pipe would never end; it is refused at once
    for (const auto& [path, message] : notFiles) {
        const auto failure = readFailure(path);
        EXPECT_EQ(failure.message, message);
        EXPECT_EQ(failure.code, "NOT_FOUND");
    }
    EXPECT_EQ(readFailure("  ").message, "path is required");
    EXPECT_EQ(readFailure("../x").code, "other");
    auto noWorkspace = v1::fs::ReadRequest();
    noWorkspace.set_path("a");
    const auto failure = failureOf([&] { service->read(noWorkspace); });
    EXPECT_EQ(failure.message, "workspace cwd is required");
    EXPECT_EQ(failure.code, "INVALID_ARGUMENT");
}

// procfs sizes its files 0: such a file is read to its end, not as stat sized it.
TEST_F(FileReadTest, AFileStatSizesZeroIsReadToItsEnd) {
    std::filesystem::create_symlink("/proc/self/status", root / "status");
    const auto reply = read("status");
    EXPECT_TRUE(reply.content().starts_with("Name:")) << reply.content();
    EXPECT_EQ(reply.hash(), gitBlobHash(reply.content()));
}

// What the service keeps of a large file's hash and measures never outlives a change, even
// one that keeps the size and puts the modification time back.
TEST_F(FileReadTest, ALargeFileChangedInPlaceIsMeasuredAgain) {
    const std::string before(200'000, 'a');
    std::string after = before;
    after.replace(100, 3, "\n\xc3\xa9");
    writeFile(root, "big.txt", before);
    std::this_thread::sleep_for(FileReadFactsCache::settleTime + std::chrono::milliseconds(100));  // kept from now on
    struct stat written {};
    ASSERT_EQ(::stat((root / "big.txt").c_str(), &written), 0);
    EXPECT_EQ(read("big.txt").hash(), gitBlobHash(before));

    writeFile(root, "big.txt", after);
    const struct timespec times[2] = {written.st_atim, written.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "big.txt").c_str(), times, 0), 0);
    const auto reply = read("big.txt");
    EXPECT_EQ(reply.content(), after);
    EXPECT_EQ(reply.hash(), gitBlobHash(after));
    EXPECT_EQ(reply.total_lines(), 2);
    EXPECT_EQ(reply.total_content_length(), 199'999);
}

// The read row reads a small file in one step on the disk-work threads, and a larger one in a
// second step once its size is known; either answers as the handler does, refusals included.
TEST_F(FileReadTest, TheReadRowAnswersSmallAndLargeFilesAsTheHandlerDoes) {
    const auto& readRow = service->methodTable().at("read");
    const auto payloadFor = [this](const std::string& path) {
        auto request = inWorkspace<v1::fs::ReadRequest>();
        request.set_path(path);
        return request.SerializeAsString();
    };
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"small.txt", std::string(FileService::inlineReadLimit, 'a')},
             {"large.txt", std::string(FileService::inlineReadLimit + 1, 'b')}}) {
        writeFile(root, name, bytes);
        auto request = inWorkspace<v1::fs::ReadRequest>();
        request.set_path(name);
        EXPECT_EQ(io.run(readRow(payloadFor(name), {}, "user-1")).payload, service->read(request).SerializeAsString())
            << name;
    }
    EXPECT_THROW(io.run(readRow(payloadFor("missing.txt"), {}, "user-1")), host::BrokerError);
}

TEST_F(FileReadTest, ReadManyInOrderAndAllOrNothing) {
    writeFile(root, "a.json", "{}");
    writeFile(root, "b.ts", "let x\n");
    std::filesystem::create_directories(root / "dir");
    tamzil::testing::TemporaryDirectory other;
    writeFile(other.path(), "c.css", "p{}");

    v1::fs::ReadManyRequest request;
    *request.mutable_workspace() = workspace();
    request.add_files()->set_path("a.json");
    request.add_files()->set_path("b.ts");
    auto* own = request.add_files();
    own->set_path("c.css");
    own->mutable_workspace()->set_cwd(other.path().string());
    const auto reply = service->readMany(request);
    ASSERT_EQ(reply.files_size(), 3);
    EXPECT_EQ(reply.files(0).mime_type(), "application/json");
    EXPECT_EQ(reply.files(1).mime_type(), "text/typescript");
    EXPECT_EQ(reply.files(2).content(), "p{}");

    request.mutable_files(1)->set_path("dir");
    EXPECT_EQ(failureOf([&] { service->readMany(request); }).message, "not a file: dir");
    EXPECT_EQ(service->readMany(v1::fs::ReadManyRequest()).files_size(), 0);
}

}  // namespace
}  // namespace tamzil::files::testing
