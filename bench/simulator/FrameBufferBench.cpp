// The capture's frame path: a buffer allocated, zeroed, filled and freed per frame against the pool's reused buffers.
#include "Platform/Simulator/SimulatorPixelBufferPool.hpp"
#include "Tamzil_Host/App/HostRun.hpp"
#include "bench/BenchSupport.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace {

using tamzil::platform::SimulatorPixelBuffer;
using tamzil::platform::SimulatorPixelBufferPool;
using Clock = std::chrono::steady_clock;

// What the X image holds after a read: rows of bytes_per_line, here with no padding, from the
// start of a page as the shared segment's are (a vector's bytes would start wherever the heap
// put them, and how fast the copy runs depends on where source and target rows start).
struct SourceImage {
    SourceImage(int imageWidth, int imageHeight)
        : width(imageWidth),
          height(imageHeight),
          bytes(static_cast<std::size_t>(imageWidth) * static_cast<std::size_t>(imageHeight) * 4),
          data(static_cast<char*>(
              ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {
        if (data == MAP_FAILED) std::abort();
    }
    ~SourceImage() { ::munmap(data, bytes); }
    SourceImage(const SourceImage&) = delete;
    SourceImage& operator=(const SourceImage&) = delete;

    int width;
    int height;
    std::size_t bytes;
    char* data;
};

void copyRows(const SourceImage& image, SimulatorPixelBuffer& frame) {
    for (int y = 0; y < image.height; ++y)
        std::memcpy(frame.bgra.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.stride),
                    image.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) * 4,
                    static_cast<std::size_t>(frame.stride));
}

// The frame path before: a new buffer per frame (allocated and zeroed by resize), freed once replaced.
std::shared_ptr<const SimulatorPixelBuffer> freshFrame(const SourceImage& image) {
    auto frame = std::make_shared<SimulatorPixelBuffer>();
    frame->width = image.width;
    frame->height = image.height;
    frame->stride = image.width * 4;
    frame->bgra.resize(static_cast<std::size_t>(frame->stride) * static_cast<std::size_t>(frame->height));
    copyRows(image, *frame);
    return frame;
}

std::shared_ptr<const SimulatorPixelBuffer> pooledFrame(SimulatorPixelBufferPool& pool, const SourceImage& image) {
    auto frame = pool.take(image.width, image.height);
    copyRows(image, *frame);
    return frame;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    const bool glibcDefaults = tamzil::bench::glibcDefaultsAsked();
    tamzil::app::HostRun::applyProcessSettings(glibcDefaults ? tamzil::app::HostRun::Allocator::glibcDefaults
                                                             : tamzil::app::HostRun::Allocator::host);
    std::printf("allocator: %s\n", glibcDefaults ? "glibc's defaults" : "the host's (two heaps, fixed limits)");
    std::printf("The capture's frame path, ms per frame (p50 of %d blocks of 30 frames, the latest frame held as the\n"
                "frame box holds it, the one before freed); glibc tunables: %s\n",
                rounds, std::getenv("GLIBC_TUNABLES") ? std::getenv("GLIBC_TUNABLES") : "none (glibc's defaults)");
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{1179, 2556}}) {
        SourceImage image(width, height);
        for (std::size_t i = 0; i < image.bytes; ++i) image.data[i] = static_cast<char>(i * 31);
        SimulatorPixelBufferPool pool;
        std::vector<double> fresh, pooled;
        std::size_t checksum = 0;
        for (int block = 0; block < 2 * rounds + 2; ++block) {
            const bool usePool = block % 2 == 1;
            std::shared_ptr<const SimulatorPixelBuffer> latest;
            const auto start = Clock::now();
            for (int n = 0; n < 30; ++n) {
                latest = usePool ? pooledFrame(pool, image) : freshFrame(image);
                checksum += latest->bgra[static_cast<std::size_t>(n) * 4099];
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / 30;
            if (block < 2) continue;  // warm-up
            (usePool ? pooled : fresh).push_back(ms);
        }
        std::printf("  %dx%d: allocate, zero, copy, free %.2f ms; reused buffer, copy %.2f ms; reused / allocated %.2fx "
                    "(checksum %zu)\n",
                    width, height, median(fresh), median(pooled), median(pooled) / median(fresh), checksum % 1000);
    }
    return 0;
}
