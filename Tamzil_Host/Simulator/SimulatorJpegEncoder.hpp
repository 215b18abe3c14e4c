// Screen frames to JPEG files: an area-averaging downscale of our own, then libjpeg-turbo.
#pragma once

#include "Platform/Simulator/SimulatorFramebufferSource.hpp"

#include <string>

namespace tamzil::host {

// One compressor reused for every frame of a stream; not for use on two threads at once.
class SimulatorJpegEncoder {
public:
    SimulatorJpegEncoder();
    ~SimulatorJpegEncoder();
    SimulatorJpegEncoder(const SimulatorJpegEncoder&) = delete;
    SimulatorJpegEncoder& operator=(const SimulatorJpegEncoder&) = delete;

    // The whole JPEG file (SOI to EOI) of the frame, scaled to maxWidth when it is wider
    // (never enlarged); quality 0..1. Empty when encoding fails.
    std::string encode(const platform::SimulatorPixelBuffer& frame, double quality, double maxWidth);

    // The frame scaled to the width, each output pixel the mean of the input pixels it covers.
    static platform::SimulatorPixelBuffer downscaled(const platform::SimulatorPixelBuffer& frame, int width);
    // The height that keeps the aspect ratio at that width (at least 1).
    static int scaledHeight(const platform::SimulatorPixelBuffer& frame, int width);

private:
    void* handle_;
};

}  // namespace tamzil::host
