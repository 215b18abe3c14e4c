// Tests of the capture's frame buffers: used again once no reader holds them, never while one does.
#include "Platform/Simulator/SimulatorPixelBufferPool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include <unistd.h>

namespace {

using tamzil::platform::SimulatorPixelBuffer;
using tamzil::platform::SimulatorPixelBufferPool;

TEST(SimulatorPixelBufferPool, AFrameNoReaderHoldsIsHandedOutAgainAsItWasWithoutAnAllocation) {
    SimulatorPixelBufferPool pool;
    const std::uint8_t* first = nullptr;
    {
        std::shared_ptr<const SimulatorPixelBuffer> handedOut = pool.take(1920, 1080);
        first = handedOut->bgra.data();
        const_cast<SimulatorPixelBuffer&>(*handedOut).bgra.back() = 0x5a;
    }
    const auto again = pool.take(1920, 1080);
    EXPECT_EQ(again->bgra.data(), first);
    // Not zeroed again: the capture overwrites every byte.
    EXPECT_EQ(again->bgra.back(), 0x5a);
    EXPECT_EQ(again->stride, 1920 * 4);
    EXPECT_EQ(again->bgra.size(), 1920u * 4 * 1080);
}

TEST(SimulatorPixelBufferPool, FramesStillHeldAreNeverWrittenAndAResizeLetsTheOldSizeGo) {
    SimulatorPixelBufferPool pool;
    std::vector<std::shared_ptr<const SimulatorPixelBuffer>> held;
    std::set<const std::uint8_t*> buffers;
    for (std::size_t i = 0; i < SimulatorPixelBufferPool::keptBuffers + 2; ++i) {
        held.push_back(pool.take(64, 32));
        buffers.insert(held.back()->bgra.data());
    }
    EXPECT_EQ(buffers.size(), held.size());
    held.clear();
    // A new size: a fresh buffer of it, then that one again once let go.
    const std::uint8_t* resized = pool.take(32, 16)->bgra.data();
    const auto again = pool.take(32, 16);
    EXPECT_EQ(again->bgra.data(), resized);
    EXPECT_EQ(again->width, 32);
    EXPECT_EQ(again->height, 16);
    EXPECT_EQ(again->bgra.size(), 32u * 4 * 16);
}

TEST(SimulatorPixelBufferPool, EachBufferItMakesStartsOnAPageInAMappingOfItsOwnAndACopyOfOneIsAHeapBuffer) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    SimulatorPixelBufferPool pool;
    std::vector<std::shared_ptr<const SimulatorPixelBuffer>> held;
    // Sizes whose rows are whole cache lines, and ones whose are not.
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{1179, 2556}, std::pair{33, 7}}) {
        held.clear();
        for (std::size_t i = 0; i < SimulatorPixelBufferPool::keptBuffers; ++i) {
            held.push_back(pool.take(width, height));
            const auto& bytes = held.back()->bgra;
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % page, 0u) << width << "x" << height << " #" << i;
            EXPECT_TRUE(bytes.get_allocator().mapped());
            EXPECT_EQ(bytes.size(), static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height));
        }
    }
    const_cast<SimulatorPixelBuffer&>(*held.front()).bgra[5] = 0x7c;
    const SimulatorPixelBuffer copy = *held.front();
    EXPECT_FALSE(copy.bgra.get_allocator().mapped());
    EXPECT_EQ(copy.bgra, held.front()->bgra);
}

}  // namespace
