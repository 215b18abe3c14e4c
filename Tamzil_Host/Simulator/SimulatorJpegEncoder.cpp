// SimulatorJpegEncoder: 4:2:0 baseline JPEG of BGRA frames through TurboJPEG.
#include "Tamzil_Host/Simulator/SimulatorJpegEncoder.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tamzil::host {

namespace {

// For each output index, the first input index it covers and one past its last.
std::vector<int> simulatorSpanStarts(int inputSize, int outputSize) {
    std::vector<int> starts(static_cast<std::size_t>(outputSize) + 1);
    for (int i = 0; i <= outputSize; ++i)
        starts[static_cast<std::size_t>(i)] =
            static_cast<int>(static_cast<std::int64_t>(i) * inputSize / outputSize);
    for (int i = 1; i <= outputSize; ++i)
        starts[static_cast<std::size_t>(i)] =
            std::max(starts[static_cast<std::size_t>(i)], starts[static_cast<std::size_t>(i) - 1] + 1);
    starts[static_cast<std::size_t>(outputSize)] = std::min(starts[static_cast<std::size_t>(outputSize)], inputSize);
    return starts;
}

}  // namespace

SimulatorJpegEncoder::SimulatorJpegEncoder() : handle_(tjInitCompress()) {}

SimulatorJpegEncoder::~SimulatorJpegEncoder() {
    if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

int SimulatorJpegEncoder::scaledHeight(const platform::SimulatorPixelBuffer& frame, int width) {
    if (frame.width <= 0) return 1;
    const double height = std::round(static_cast<double>(frame.height) * width / frame.width);
    return std::max(1, static_cast<int>(height));
}

platform::SimulatorPixelBuffer SimulatorJpegEncoder::downscaled(const platform::SimulatorPixelBuffer& frame, int width) {
    platform::SimulatorPixelBuffer out;
    out.width = width;
    out.height = scaledHeight(frame, width);
    out.stride = width * 4;
    out.bgra.resize(static_cast<std::size_t>(out.stride) * static_cast<std::size_t>(out.height));
    const auto columns = simulatorSpanStarts(frame.width, out.width);
    const auto rows = simulatorSpanStarts(frame.height, out.height);
    // One row of column sums at a time: each input pixel is read once.
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(out.width) * 4);
    for (int y = 0; y < out.height; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        const int rowBegin = rows[static_cast<std::size_t>(y)];
        const int rowEnd = rows[static_cast<std::size_t>(y) + 1];
        for (int sy = rowBegin; sy < rowEnd; ++sy) {
            const std::uint8_t* line = frame.bgra.data() + static_cast<std::size_t>(sy) * static_cast<std::size_t>(frame.stride);
            for (int x = 0; x < out.width; ++x) {
                std::uint32_t* sum = &sums[static_cast<std::size_t>(x) * 4];
                for (int sx = columns[static_cast<std::size_t>(x)]; sx < columns[static_cast<std::size_t>(x) + 1]; ++sx) {
                    const std::uint8_t* pixel = line + static_cast<std::size_t>(sx) * 4;
                    sum[0] += pixel[0];
                    sum[1] += pixel[1];
                    sum[2] += pixel[2];
                    sum[3] += pixel[3];
                }
            }
        }
        std::uint8_t* target = out.bgra.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(out.stride);
        for (int x = 0; x < out.width; ++x) {
            const std::uint32_t count = static_cast<std::uint32_t>(
                (columns[static_cast<std::size_t>(x) + 1] - columns[static_cast<std::size_t>(x)]) * (rowEnd - rowBegin));
            const std::uint32_t* sum = &sums[static_cast<std::size_t>(x) * 4];
            for (int c = 0; c < 4; ++c) target[x * 4 + c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
        }
    }
    return out;
}

std::string SimulatorJpegEncoder::encode(const platform::SimulatorPixelBuffer& frame, double quality, double maxWidth) {
    if (!handle_ || frame.width <= 0 || frame.height <= 0) return {};
    platform::SimulatorPixelBuffer scaled;
    const platform::SimulatorPixelBuffer* source = &frame;
    if (maxWidth < frame.width) {
        scaled = downscaled(frame, std::max(1, static_cast<int>(maxWidth)));
        source = &scaled;
    }
    const int jpegQuality = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(static_cast<tjhandle>(handle_), source->bgra.data(), source->width, source->stride,
                                   source->height, TJPF_BGRA, &jpeg, &size, TJSAMP_420, jpegQuality, TJFLAG_FASTDCT);
    std::string out;
    if (failed == 0 && jpeg) out.assign(reinterpret_cast<const char*>(jpeg), size);
    if (jpeg) tjFree(jpeg);
    return out;
}

}  // namespace tamzil::host
