// One booted device's screen as a stream of frames: event-driven, with keep-alive repeats and re-wiring.
#pragma once

#include "Platform/Simulator/SimulatorFramebufferSource.hpp"
#include "Tamzil_Host/Simulator/SimulatorOutput.hpp"
#include "Tamzil_Host/Simulator/SimulatorScreenPlatform.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tamzil::host {

// The owner's handler: the frame and its capture time in nanoseconds of uptime. Called
// with the capturer's locks held: it must only hand the frame on, never call the capturer.
using SimulatorFrameHandler =
    std::function<void(std::shared_ptr<const platform::SimulatorPixelBuffer> frame, std::int64_t captureNs)>;

// Uptime in nanoseconds (CLOCK_MONOTONIC: it stops while the computer sleeps).
std::int64_t simulatorUptimeNs();

// Frames come from the source's screen callbacks: callbacks that come while a capture is
// pending add none, and captures run at most once per minInterval, so a screen that draws
// faster than the stream sends costs no more captures than it sends. A 33 ms timer
// repeats a stale frame (more than 32 ms old in the first 2 s after the first frame, then
// more than 199 ms) and, until a first frame, re-wires once a second. A source that can no
// longer reach its device ends the capture with a line saying why. One lock serialises the
// owner's start and stop with the strand's work. The capture strand calls the device, so for
// a device that can keep a call waiting it is a strand off the I/O threads, and the owner
// starts and stops there too (startQueued, stopQueued).
class SimulatorFramebufferCapturer : public std::enable_shared_from_this<SimulatorFramebufferCapturer> {
public:
    struct Options {
        // What the capture strand is made on.
        boost::asio::any_io_executor executor;
        platform::SimulatorFramebufferSourceFactory sources;
        SimulatorOutput output = standardSimulatorOutput();
        std::function<std::int64_t()> clock = simulatorUptimeNs;
        // Off in tests that drive idleTick by hand.
        bool idleTimer = true;
        // The stream's frame interval: no two captures closer than this (zero: no cap).
        std::chrono::nanoseconds minInterval{0};
    };

    // The interval between frames of a stream of at most framesPerSecond (one at least) a second.
    static std::chrono::nanoseconds frameInterval(double framesPerSecond);
    // The capture of a stream of at most framesPerSecond a second on the screen platform: on its
    // device-call executor when it has one, otherwise on the owner's strand.
    static Options paced(const SimulatorScreenPlatform& platform, boost::asio::any_io_executor ownerStrand,
                         SimulatorOutput output, double framesPerSecond);

    static std::shared_ptr<SimulatorFramebufferCapturer> make(Options options);

    // Wires the device and takes a first frame on the calling thread; throws
    // platform::SimulatorCaptureError. A failed start leaves the handler set and no timer.
    void start(const std::string& udid, SimulatorFrameHandler onFrame);
    // May be called at any time, also twice or without a start.
    void stop();
    // start on the capture strand, resuming the caller on its own executor; throws as start does.
    boost::asio::awaitable<void> startQueued(std::string udid, SimulatorFrameHandler onFrame);
    // stop on the capture strand, after the work queued there; returns at once, and no frame
    // nor line comes from the capture after it.
    void stopQueued();

    // The capture strand's work, public for tests that drive the clock.
    void captureFrame();
    void idleTick();
    // Queues one captureFrame on the capture strand, unless one is pending already.
    void queueCapture();

    std::uint64_t frameCount() const;

private:
    explicit SimulatorFramebufferCapturer(Options options);
    static boost::asio::awaitable<void> startOnQueue(std::shared_ptr<SimulatorFramebufferCapturer> self,
                                                     std::string udid, SimulatorFrameHandler onFrame);
    void rewirePorts();
    void captureFrameLocked();
    void captureSurfaceLocked();
    void endCaptureLocked(const std::string& reason);
    // The frame to the handler and the line to the output, unless a stop was asked for since the start.
    void deliver(const std::shared_ptr<const platform::SimulatorPixelBuffer>& frame);
    void say(const std::string& line);
    void deferCaptureLocked(std::chrono::nanoseconds wait);
    void startIdleTimer();
    static void armTimer(std::weak_ptr<SimulatorFramebufferCapturer> weak, std::uint64_t generation);
    std::uint64_t nowMs() const { return static_cast<std::uint64_t>(clock_() / 1'000'000); }

    mutable std::mutex lock_;
    SimulatorFrameHandler onFrame_;
    // Held only while a frame or a line is handed on, so a stop from the owner's strand never waits for the device.
    std::mutex deliveryLock_;
    bool muted_ = false;
    boost::asio::strand<boost::asio::any_io_executor> captureQueue_;
    platform::SimulatorFramebufferSourceFactory sources_;
    SimulatorOutput output_;
    std::function<std::int64_t()> clock_;
    bool idleTimerEnabled_;
    std::chrono::nanoseconds minInterval_;
    std::atomic<bool> capturePending_{false};
    std::unique_ptr<boost::asio::steady_timer> rateTimer_;
    std::int64_t lastCaptureNs_ = 0;
    std::unique_ptr<platform::SimulatorFramebufferSource> source_;
    std::map<std::size_t, std::uint32_t> lastSeeds_;
    std::uint64_t frameCount_ = 0;
    std::uint64_t firstCaptureMs_ = 0;
    std::uint64_t lastCaptureMs_ = 0;
    std::uint64_t lastRewireAttemptMs_ = 0;
    std::unique_ptr<boost::asio::steady_timer> idleTimer_;
    std::uint64_t timerGeneration_ = 0;
    std::uint64_t fpsWindowStartMs_ = 0;
    int fpsWindowFrames_ = 0;
};

}  // namespace tamzil::host
