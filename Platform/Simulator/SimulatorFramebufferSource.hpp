// Where a simulator device's screen comes from: display surfaces with a change seed, and screen-change callbacks.
#pragma once

#include "Platform/Simulator/SimulatorPixelAllocator.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamzil::platform {

// A capture failure with the capturer's code (1 device missing, 2 not booted, 3 no I/O,
// 4 no ports, 5 no display, 8 no callbacks, 9 no message send, 10 the display went away).
class SimulatorCaptureError : public std::runtime_error {
public:
    static constexpr int connectionLost = 10;

    SimulatorCaptureError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// A frame's bytes: a vector on the heap unless made with `SimulatorPixelAllocator::ownMappings()`.
using SimulatorPixelBytes = std::vector<std::uint8_t, SimulatorPixelAllocator>;

// One frame's pixels: 32-bit BGRA rows, `stride` bytes apart.
struct SimulatorPixelBuffer {
    int width = 0;
    int height = 0;
    int stride = 0;
    SimulatorPixelBytes bgra;
};

// A display surface as the capturer sees it: which display, its change seed and size.
struct SimulatorSurface {
    std::size_t display = 0;
    std::uint32_t seed = 0;
    int width = 0;
    int height = 0;
};

// The device side of capture. Calls come serialised from the capturer; onChange may be
// called on any thread and must only be forwarded.
class SimulatorFramebufferSource {
public:
    virtual ~SimulatorFramebufferSource() = default;
    // Finds the booted device; throws SimulatorCaptureError (1, 2, 3).
    virtual void open(const std::string& udid) = 0;
    // Reads the display ports again and registers onChange on each (replacing the earlier
    // registrations); throws SimulatorCaptureError (3, 4, 5, 8).
    virtual void wire(std::function<void()> onChange) = 0;
    // Drops every registration and the device.
    virtual void close() = 0;
    // Of the surfaces, the one of largest area (the first among equals); none without a positive area.
    // Both throw SimulatorCaptureError (connectionLost) once the device can no longer be reached.
    virtual std::optional<SimulatorSurface> bestSurface() = 0;
    // The display's current pixels (one copy), or null when they cannot be read.
    virtual std::shared_ptr<const SimulatorPixelBuffer> pixels(std::size_t display) = 0;
};

// Makes the source of the host's platform for each capture.
using SimulatorFramebufferSourceFactory = std::function<std::unique_ptr<SimulatorFramebufferSource>()>;

}  // namespace tamzil::platform
