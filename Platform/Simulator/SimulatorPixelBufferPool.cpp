// The capture's frame buffers, handed out again once no reader holds them.
#include "Platform/Simulator/SimulatorPixelBufferPool.hpp"

#include <atomic>

namespace tamzil::platform {

std::shared_ptr<SimulatorPixelBuffer> SimulatorPixelBufferPool::take(int width, int height) {
    const int stride = width * 4;
    const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    for (auto& buffer : buffers_) {
        if (buffer.use_count() != 1) continue;
        // The last reader's release of its reference comes before this thread's writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (buffer->bgra.size() != bytes) continue;
        buffer->width = width;
        buffer->height = height;
        buffer->stride = stride;
        return buffer;
    }
    // Free buffers of another size than the frames now go, so the pool follows a resize.
    std::erase_if(buffers_, [bytes](const auto& kept) { return kept.use_count() == 1 && kept->bgra.size() != bytes; });
    auto fresh = std::make_shared<SimulatorPixelBuffer>();
    fresh->width = width;
    fresh->height = height;
    fresh->stride = stride;
    // Page-aligned, in a mapping of its own: see SimulatorPixelAllocator.
    fresh->bgra = SimulatorPixelBytes(bytes, SimulatorPixelAllocator::ownMappings());
    if (buffers_.size() < keptBuffers) buffers_.push_back(fresh);
    return fresh;
}

}  // namespace tamzil::platform
