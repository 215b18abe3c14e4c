// SimulatorFramebufferCapturer: the capture timing over a platform's framebuffer source.
#include "Tamzil_Host/Simulator/SimulatorFramebufferCapturer.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <ctime>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t simulatorStartupWindowMs = 2'000;
constexpr auto simulatorIdleInterval = std::chrono::milliseconds(33);

// Not printf: a display's session sets the user's locale, whose decimal mark may be a comma.
std::string simulatorOneDecimal(double value) {
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return std::string(text, written.ec == std::errc() ? written.ptr : text);
}

}  // namespace

std::int64_t simulatorUptimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::chrono::nanoseconds SimulatorFramebufferCapturer::frameInterval(double framesPerSecond) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(1'000'000'000.0 / std::max(1.0, framesPerSecond)));
}

SimulatorFramebufferCapturer::Options SimulatorFramebufferCapturer::paced(const SimulatorScreenPlatform& platform,
                                                                          boost::asio::any_io_executor ownerStrand,
                                                                          SimulatorOutput output, double framesPerSecond) {
    Options options;
    options.executor = platform.deviceCalls ? platform.deviceCalls : std::move(ownerStrand);
    options.sources = platform.framebuffers;
    options.output = std::move(output);
    options.idleTimer = platform.idleTimer;
    options.minInterval = frameInterval(framesPerSecond);
    return options;
}

std::shared_ptr<SimulatorFramebufferCapturer> SimulatorFramebufferCapturer::make(Options options) {
    return std::shared_ptr<SimulatorFramebufferCapturer>(new SimulatorFramebufferCapturer(std::move(options)));
}

SimulatorFramebufferCapturer::SimulatorFramebufferCapturer(Options options)
    : captureQueue_(asio::make_strand(options.executor)),
      sources_(std::move(options.sources)),
      output_(std::move(options.output)),
      clock_(std::move(options.clock)),
      idleTimerEnabled_(options.idleTimer),
      minInterval_(options.minInterval) {}

void SimulatorFramebufferCapturer::start(const std::string& udid, SimulatorFrameHandler onFrame) {
    std::lock_guard guard(lock_);
    {
        std::lock_guard delivery(deliveryLock_);
        muted_ = false;
    }
    onFrame_ = std::move(onFrame);
    frameCount_ = firstCaptureMs_ = lastCaptureMs_ = lastRewireAttemptMs_ = fpsWindowStartMs_ = 0;
    fpsWindowFrames_ = 0;
    lastCaptureNs_ = 0;
    capturePending_ = false;
    rateTimer_ = std::make_unique<asio::steady_timer>(captureQueue_);
    if (source_) source_->close();
    source_ = sources_ ? sources_() : nullptr;
    if (!source_) throw platform::SimulatorCaptureError(1, "device " + udid + " not found");
    source_->open(udid);
    rewirePorts();
    startIdleTimer();
    say("[Simulator] framebuffer capture: registered (event-driven, zero-copy)");
}

void SimulatorFramebufferCapturer::stop() {
    std::lock_guard guard(lock_);
    ++timerGeneration_;
    if (idleTimer_) idleTimer_->cancel();
    idleTimer_.reset();
    if (rateTimer_) rateTimer_->cancel();
    rateTimer_.reset();
    capturePending_ = false;
    if (source_) source_->close();
    source_.reset();
    lastSeeds_.clear();
    frameCount_ = firstCaptureMs_ = lastCaptureMs_ = lastRewireAttemptMs_ = fpsWindowStartMs_ = 0;
    fpsWindowFrames_ = 0;
    onFrame_ = nullptr;
}

asio::awaitable<void> SimulatorFramebufferCapturer::startQueued(std::string udid, SimulatorFrameHandler onFrame) {
    return startOnQueue(shared_from_this(), std::move(udid), std::move(onFrame));
}

asio::awaitable<void> SimulatorFramebufferCapturer::startOnQueue(std::shared_ptr<SimulatorFramebufferCapturer> self,
                                                                 std::string udid, SimulatorFrameHandler onFrame) {
    const auto home = co_await asio::this_coro::executor;
    co_await asio::post(asio::bind_executor(self->captureQueue_, asio::use_awaitable));
    std::exception_ptr failure;
    try {
        self->start(udid, std::move(onFrame));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
}

void SimulatorFramebufferCapturer::stopQueued() {
    {
        std::lock_guard guard(deliveryLock_);
        muted_ = true;
    }
    asio::post(captureQueue_, [self = shared_from_this()] { self->stop(); });
}

void SimulatorFramebufferCapturer::deliver(const std::shared_ptr<const platform::SimulatorPixelBuffer>& frame) {
    std::lock_guard guard(deliveryLock_);
    if (!muted_ && onFrame_) onFrame_(frame, clock_());
}

void SimulatorFramebufferCapturer::say(const std::string& line) {
    std::lock_guard guard(deliveryLock_);
    if (!muted_) output_(line);
}

void SimulatorFramebufferCapturer::rewirePorts() {
    if (!source_) throw platform::SimulatorCaptureError(3, "no IO client");
    std::weak_ptr<SimulatorFramebufferCapturer> weak = weak_from_this();
    source_->wire([weak] {
        if (const auto self = weak.lock()) self->queueCapture();
    });
    lastSeeds_.clear();
    captureFrameLocked();
}

void SimulatorFramebufferCapturer::queueCapture() {
    if (capturePending_.exchange(true)) return;
    asio::post(captureQueue_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->captureFrame();
    });
}

void SimulatorFramebufferCapturer::captureFrame() {
    std::lock_guard guard(lock_);
    const auto since = std::chrono::nanoseconds(clock_() - lastCaptureNs_);
    if (source_ && lastCaptureNs_ != 0 && since < minInterval_) {
        deferCaptureLocked(minInterval_ - since);
        return;
    }
    // Cleared before the capture: a change while it reads the screen queues the next one.
    capturePending_ = false;
    captureFrameLocked();
}

// The pending capture waits out the rest of the interval; callbacks meanwhile add nothing.
void SimulatorFramebufferCapturer::deferCaptureLocked(std::chrono::nanoseconds wait) {
    if (!rateTimer_) return;
    rateTimer_->expires_after(wait);
    rateTimer_->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (error) return;
        if (const auto self = weak.lock()) self->captureFrame();
    });
}

void SimulatorFramebufferCapturer::endCaptureLocked(const std::string& reason) {
    say("[Simulator] framebuffer capture ended: " + reason);
    ++timerGeneration_;
    if (idleTimer_) idleTimer_->cancel();
    if (rateTimer_) rateTimer_->cancel();
    if (source_) source_->close();
    source_.reset();
}

void SimulatorFramebufferCapturer::captureFrameLocked() {
    if (!source_) return;
    try {
        captureSurfaceLocked();
    } catch (const platform::SimulatorCaptureError& error) {
        endCaptureLocked(error.what());
    }
}

void SimulatorFramebufferCapturer::captureSurfaceLocked() {
    const auto surface = source_->bestSurface();
    if (!surface) return;
    const std::uint64_t now = nowMs();
    const auto seen = lastSeeds_.find(surface->display);
    const bool changed = seen == lastSeeds_.end() || seen->second != surface->seed;
    const bool early = firstCaptureMs_ != 0 && now - firstCaptureMs_ <= simulatorStartupWindowMs;
    const std::uint64_t staleMs = early ? 32 : 199;
    if (frameCount_ != 0 && !changed && now - lastCaptureMs_ <= staleMs) return;
    lastSeeds_[surface->display] = surface->seed;
    if (surface->width < 1 || surface->height < 1) return;
    auto frame = source_->pixels(surface->display);
    if (!frame) return;
    lastCaptureMs_ = now;
    lastCaptureNs_ = clock_();
    if (firstCaptureMs_ == 0) firstCaptureMs_ = now;
    if (++frameCount_ == 1)
        say("[Simulator] framebuffer capture: first frame " + std::to_string(frame->width) + "x" +
            std::to_string(frame->height) + " (zero-copy)");
    deliver(frame);
    ++fpsWindowFrames_;
    if (fpsWindowStartMs_ == 0) fpsWindowStartMs_ = now;
    if (now - fpsWindowStartMs_ >= simulatorStartupWindowMs) {
        const double rate = fpsWindowFrames_ * 1000.0 / static_cast<double>(now - fpsWindowStartMs_);
        say("[Simulator] framebuffer fps: " + simulatorOneDecimal(rate) + " (" + std::to_string(frame->width) + "x" +
            std::to_string(frame->height) + ")");
        fpsWindowStartMs_ = now;
        fpsWindowFrames_ = 0;
    }
}

void SimulatorFramebufferCapturer::idleTick() {
    std::lock_guard guard(lock_);
    if (!source_) return;
    const std::uint64_t now = nowMs();
    if (frameCount_ != 0) {
        const bool late = firstCaptureMs_ == 0 || now - firstCaptureMs_ > simulatorStartupWindowMs;
        const bool paced = std::chrono::nanoseconds(clock_() - lastCaptureNs_) >= minInterval_;
        if (now - lastCaptureMs_ > (late ? 199u : 32u) && paced) captureFrameLocked();
        return;
    }
    if (lastRewireAttemptMs_ == 0) {
        lastRewireAttemptMs_ = now;
        return;
    }
    if (now - lastRewireAttemptMs_ <= 999) return;
    lastRewireAttemptMs_ = now;
    try {
        rewirePorts();
    } catch (const platform::SimulatorCaptureError&) {
        // Tried again a second later, for as long as no frame has come.
    }
}

std::uint64_t SimulatorFramebufferCapturer::frameCount() const {
    std::lock_guard guard(lock_);
    return frameCount_;
}

void SimulatorFramebufferCapturer::startIdleTimer() {
    if (!idleTimerEnabled_) return;
    idleTimer_ = std::make_unique<asio::steady_timer>(captureQueue_);
    armTimer(weak_from_this(), ++timerGeneration_);
}

void SimulatorFramebufferCapturer::armTimer(std::weak_ptr<SimulatorFramebufferCapturer> weak, std::uint64_t generation) {
    const auto self = weak.lock();
    if (!self || !self->idleTimer_ || self->timerGeneration_ != generation) return;
    // Each deadline follows the last one, so the ticks keep a 33 ms period.
    if (self->idleTimer_->expiry() == asio::steady_timer::time_point())
        self->idleTimer_->expires_after(simulatorIdleInterval);
    else
        self->idleTimer_->expires_at(self->idleTimer_->expiry() + simulatorIdleInterval);
    self->idleTimer_->async_wait([weak, generation](const boost::system::error_code& error) {
        if (error) return;
        const auto capturer = weak.lock();
        if (!capturer) return;
        capturer->idleTick();
        std::lock_guard guard(capturer->lock_);
        armTimer(weak, generation);
    });
}

}  // namespace tamzil::host
