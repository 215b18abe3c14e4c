// Whole-file writes: the target gets all the bytes and its mode, and a writer killed midway
// leaves the old contents and no other name in the folder.
#include "Platform/Files/AtomicFile.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <string>

namespace tamzil::platform {
namespace {

std::set<std::string> entriesBeside(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) names.insert(item.path().filename().string());
    return names;
}

mode_t writtenMode(const std::filesystem::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// A new target and a replaced one: each time the whole contents, the mode asked for, and
// nothing else left beside it.
TEST(AtomicFileTest, AWriteLeavesTheTargetWithItsModeAndNoOtherName) {
    testing::TemporaryDirectory folder;
    const auto target = folder.path() / "notes.txt";
    const std::string big(3 * 1024 * 1024, 'b');

    AtomicFile::write(target, "first", 0644);
    EXPECT_EQ(AtomicFile::readIfPresent(target), "first");
    EXPECT_EQ(writtenMode(target), 0644);

    AtomicFile::write(target, big, 0600);
    EXPECT_EQ(AtomicFile::readIfPresent(target), big);
    EXPECT_EQ(writtenMode(target), 0600);
    EXPECT_EQ(entriesBeside(folder.path()), std::set<std::string>{"notes.txt"});
}

// The writer is a child process that the file-size limit kills in the middle of its bytes,
// as SIGKILL would: no rename, no clean-up ran.
TEST(AtomicFileTest, AWriteKilledMidwayLeavesTheOldContentsAndNoOtherName) {
    testing::TemporaryDirectory folder;
    const auto target = folder.path() / "big.txt";
    AtomicFile::write(target, "old", 0644);

    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const rlimit quarterMegabyte{256 * 1024, 256 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &quarterMegabyte);
        try {
            AtomicFile::write(target, std::string(4 * 1024 * 1024, 'n'), 0644);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not stopped midway";
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    EXPECT_EQ(AtomicFile::readIfPresent(target), "old");
    EXPECT_EQ(entriesBeside(folder.path()), std::set<std::string>{"big.txt"});
}

}  // namespace
}  // namespace tamzil::platform
