// The one walk of a folder's entries: what it says of a folder it could not read goes with the stream when it is moved.
#include "Platform/Files/DirectoryStream.hpp"

#include "tests/support/FuseMirror.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace {

using tamzil::platform::DirectoryStream;

// A folder whose listing fails, as on a failing disk: the error of the read that found no entry
// is still told by a stream the first one was moved into.
TEST(DirectoryStreamTest, AMovedStreamStillTellsWhyItsLastReadFailed) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directory(disk.backing() / "broken");
    disk.fail("readdir", EIO, "/broken");
    DirectoryStream stream((disk.root() / "broken").string());
    ASSERT_TRUE(stream.isOpen());
    EXPECT_EQ(stream.next(), nullptr);
    EXPECT_EQ(stream.readError(), EIO);
    const DirectoryStream moved(std::move(stream));
    EXPECT_EQ(moved.readError(), EIO);
}

}  // namespace
