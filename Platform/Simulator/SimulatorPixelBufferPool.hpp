// The capture's frame buffers, used again once every reader has let go of them.
#pragma once

#include "Platform/Simulator/SimulatorFramebufferSource.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace tamzil::platform {

// A full-screen frame is several MiB: allocating, zeroing and freeing one per capture costs
// more than the copy into it. The pool hands out a buffer no reader holds any more (the
// latest frame box, an encoder), of the frame's size, its bytes left as they were for the
// caller to overwrite; only while every kept buffer is still held does it make a new one.
// Each buffer it makes is page-aligned in a mapping of its own (SimulatorPixelAllocator).
// Used by one capturing thread at a time; readers on other threads only let go.
class SimulatorPixelBufferPool {
public:
    // The capture, the latest frame waiting and the one being encoded, with one to spare.
    static constexpr std::size_t keptBuffers = 4;

    // A buffer of width × height BGRA rows (stride = width × 4), for this caller alone until it hands it out.
    std::shared_ptr<SimulatorPixelBuffer> take(int width, int height);

private:
    std::vector<std::shared_ptr<SimulatorPixelBuffer>> buffers_;
};

}  // namespace tamzil::platform
