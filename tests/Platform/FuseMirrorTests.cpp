// The test file system the disk cases stand on: it mirrors, hangs an operation until released, and fails on command.
#include "tests/support/FuseMirror.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

namespace {

std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<cannot open>";
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(FuseMirrorTest, MirrorsHangsUntilReleasedAndFailsOnCommand) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror mirror;
    std::ofstream(mirror.backing() / "a.txt") << "hello world\n";
    std::ofstream(mirror.backing() / "b.txt") << "other\n";
    EXPECT_EQ(readWhole(mirror.root() / "a.txt"), "hello world\n");

    mirror.hang("read", "/a.txt");
    auto hung = std::async(std::launch::async, [&] { return readWhole(mirror.root() / "a.txt"); });
    ASSERT_TRUE(mirror.waitUntilBlocked(1));
    // Another file of the same mount is served while the first read waits.
    EXPECT_EQ(readWhole(mirror.root() / "b.txt"), "other\n");
    EXPECT_EQ(mirror.blocked(), 1);
    mirror.release();
    EXPECT_EQ(hung.get(), "hello world\n");

    mirror.fail("open", EIO, "/b.txt");
    EXPECT_EQ(readWhole(mirror.root() / "b.txt"), "<cannot open>");
    mirror.clear();
    EXPECT_EQ(readWhole(mirror.root() / "b.txt"), "other\n");
}
