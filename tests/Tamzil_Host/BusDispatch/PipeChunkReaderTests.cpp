// One read of a child-process pipe: data, nothing yet, and the end.
#include "Tamzil_Host/BusDispatch/PipeChunkReader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tamzil::host {
namespace {

TEST(PipeChunkReaderTest, OnlyEndOfFileOrAClosedHandleEndsTheStream) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    // Nothing written yet: an empty chunk, not the end.
    EXPECT_EQ(readAvailableChunk(fds[0]), std::optional<std::string>(""));

    const std::string big(pipeChunkSize + 10, 'x');
    ASSERT_EQ(::write(fds[1], big.data(), 4096), 4096);
    EXPECT_EQ(readAvailableChunk(fds[0])->size(), 4096u);

    ::close(fds[1]);
    EXPECT_EQ(readAvailableChunk(fds[0]), std::nullopt);
    ::close(fds[0]);
    EXPECT_EQ(readAvailableChunk(-1), std::nullopt);
}

}  // namespace
}  // namespace tamzil::host
