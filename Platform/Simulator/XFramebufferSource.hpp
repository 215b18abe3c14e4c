// The device screen on Linux: the root window of an X display, read through MIT-SHM, its changes through XDamage.
#pragma once

#include "Platform/Simulator/SimulatorFramebufferSource.hpp"
#include "Platform/Simulator/SimulatorPixelBufferPool.hpp"
#include "Platform/Simulator/XConnection.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tamzil::platform {

// Two connections to the display: one reads the pixels (calls come serialised from
// the capturer), the other is read by a thread of its own that counts damage events
// (the count is the surface's seed) and forwards each to the capturer. Each call on the
// display is bounded by the limit, so a caller waits up to that long: never on an I/O thread.
// Once either connection breaks (the display went away or hung),
// bestSurface and pixels throw SimulatorCaptureError::connectionLost.
class XFramebufferSource : public SimulatorFramebufferSource {
public:
    explicit XFramebufferSource(std::string displayName, std::chrono::milliseconds callLimit = XConnection::callLimit);
    ~XFramebufferSource() override;

    void open(const std::string& udid) override;
    void wire(std::function<void()> onChange) override;
    void close() override;
    std::optional<SimulatorSurface> bestSurface() override;
    std::shared_ptr<const SimulatorPixelBuffer> pixels(std::size_t display) override;

    // The factory of the host: a source on TAMZIL_SIMULATOR_DISPLAY, or one that finds no device without it.
    static SimulatorFramebufferSourceFactory factory();

    // The seed and the lost flag, shared with the damage watcher's thread.
    struct Shared;

private:
    void stopWatching();
    void releaseImage();
    void throwIfLost() const;
    void* attachedImage(int width, int height);

    std::string displayName_;
    std::chrono::milliseconds callLimit_;
    std::shared_ptr<Shared> shared_;
    std::thread watcher_;
    int wakeWrite_ = -1;
    std::unique_ptr<XConnection> capture_;
    void* image_ = nullptr;    // XImage*
    void* segment_ = nullptr;  // XShmSegmentInfo*
    // The frames handed out, used again once their readers let go.
    SimulatorPixelBufferPool frames_;
};

}  // namespace tamzil::platform
