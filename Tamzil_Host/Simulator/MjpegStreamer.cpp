// MjpegStreamer: capture into the box, pump at most maxFps rounds a second, newest frame wins.
#include "Tamzil_Host/Simulator/MjpegStreamer.hpp"

#include "Tamzil_Host/Simulator/SimulatorJpegEncoder.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tamzil::host {

namespace asio = boost::asio;
namespace simv1 = v1::simulator;

MjpegStreamParameters MjpegStreamParameters::clamped(std::optional<double> maxFps, std::optional<double> quality,
                                                     std::optional<double> maxWidth) {
    MjpegStreamParameters parameters;
    parameters.maxFps = std::clamp(maxFps.value_or(12.0), 1.0, 30.0);
    parameters.quality = std::clamp(quality.value_or(0.5), 0.1, 0.95);
    parameters.maxWidth = std::clamp(maxWidth.value_or(430.0), 160.0, 1200.0);
    return parameters;
}

std::chrono::nanoseconds MjpegStreamParameters::frameInterval() const {
    return SimulatorFramebufferCapturer::frameInterval(maxFps);
}

simv1::Button::Kind MjpegStreamer::buttonKind(const std::string& name) {
    if (name == "home") return simv1::Button::KIND_HOME;
    if (name == "lock") return simv1::Button::KIND_LOCK;
    if (name == "appSwitcher") return simv1::Button::KIND_APP_SWITCHER;
    if (name == "siri") return simv1::Button::KIND_SIRI;
    if (name == "toggleAppearance") return simv1::Button::KIND_TOGGLE_APPEARANCE;
    return simv1::Button::KIND_UNSPECIFIED;
}

MjpegStreamer::MjpegStreamer(Setup setup, Services services)
    : setup_(std::move(setup)), services_(std::move(services)) {
    capturer_ = SimulatorFramebufferCapturer::make(SimulatorFramebufferCapturer::paced(
        services_.platform, services_.strand.get_inner_executor(), services_.output, setup_.parameters.maxFps));
}

asio::awaitable<void> MjpegStreamer::start() {
    if (running_ || starting_) co_return;
    starting_ = true;
    stopAsked_ = false;
    inputController_ = std::make_unique<SimulatorInputController>(
        setup_.udid, setup_.deviceName, setup_.deviceScreen,
        SimulatorInputController::Dependencies{services_.strand, services_.platform.hid, services_.platform.pointer,
                                               services_.output, services_.platform.pointerCalls});
    // Held across the wait: the owner may drop the streamer meanwhile.
    const auto self = shared_from_this();
    std::exception_ptr failure;
    std::string udid = setup_.udid;
    SimulatorFrameHandler onFrame = [box = frameBox_](std::shared_ptr<const platform::SimulatorPixelBuffer> frame,
                                                      std::int64_t) { box->put(std::move(frame)); };
    try {
        co_await capturer_->startQueued(std::move(udid), std::move(onFrame));
    } catch (...) {
        failure = std::current_exception();
    }
    starting_ = false;
    if (failure) {
        // The capture's close (a join and a sync with the display) runs on its own strand, not here.
        capturer_->stopQueued();
        std::rethrow_exception(failure);
    }
    running_ = true;
    encoder_ = std::make_shared<SimulatorJpegEncoder>();
    pumpSleep_ = std::make_unique<asio::steady_timer>(services_.strand);
    const auto& p = setup_.parameters;
    services_.output("[Simulator] mjpeg start conn=" + setup_.connectionId + " udid=" + setup_.udid +
                     " fps=" + simulatorDecimal(p.maxFps) + " q=" + simulatorDecimal(p.quality) +
                     " w=" + simulatorDecimal(p.maxWidth) + " subject=" + setup_.streamSubject);
    // Stopped while the capture started: no pump, so the frame the start took is never sent.
    if (stopAsked_) {
        stop();
        co_return;
    }
    // The pump starts at once (a spawn onto the strand it runs on) and may take the first frame before a stop.
    asio::co_spawn(services_.strand, runPump(self, ++pumpGeneration_), asio::detached);
}

void MjpegStreamer::stop() {
    if (starting_) stopAsked_ = true;
    if (!running_) return;
    running_ = false;
    ++pumpGeneration_;
    if (pumpSleep_) pumpSleep_->cancel();
    capturer_->stopQueued();
    frameBox_->clear();
    if (inputController_) inputController_->releaseActiveTouch();
    inputController_.reset();
    services_.output("[Simulator] mjpeg stop conn=" + setup_.connectionId);
}

void MjpegStreamer::handleInput(const MjpegInput& input) {
    if (!inputController_) return;
    if (input.touch) {
        simv1::TouchEvent event;
        const int phase = input.touch->phase;
        event.set_phase(phase >= 1 && phase <= 4 ? static_cast<simv1::TouchEvent::Phase>(phase)
                                                 : simv1::TouchEvent::PHASE_UNSPECIFIED);
        event.mutable_point()->set_x(input.touch->x);
        event.mutable_point()->set_y(input.touch->y);
        inputController_->touch(event);
        return;
    }
    if (input.button) inputController_->pressButton(buttonKind(*input.button));
}

asio::awaitable<std::string> MjpegStreamer::encodeOnPool(std::shared_ptr<MjpegStreamer> self,
                                                         std::shared_ptr<const platform::SimulatorPixelBuffer> frame) {
    co_await asio::post(asio::bind_executor(self->services_.encoding, asio::use_awaitable));
    std::string jpeg = self->encoder_->encode(*frame, self->setup_.parameters.quality, self->setup_.parameters.maxWidth);
    co_await asio::post(asio::bind_executor(self->services_.strand, asio::use_awaitable));
    co_return jpeg;
}

asio::awaitable<void> MjpegStreamer::runPump(std::shared_ptr<MjpegStreamer> self, std::uint64_t generation) {
    const auto interval = self->setup_.parameters.frameInterval();
    std::uint64_t published = 0;
    const std::weak_ptr<MjpegStreamer> weak = self;
    const auto resumePump = [weak, strand = self->services_.strand] {
        asio::post(strand, [weak] {
            if (const auto streamer = weak.lock(); streamer && streamer->pumpSleep_) streamer->pumpSleep_->cancel();
        });
    };
    while (self->pumpGeneration_ == generation) {
        // While the bus holds more than it should (it is down), frames wait in the box, where the newest wins.
        if (self->services_.publishing && self->services_.publishing->deferWhileStreamBacklogged(resumePump)) {
            self->pumpSleep_->expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code stoppedOrResumed;
            co_await self->pumpSleep_->async_wait(asio::redirect_error(asio::use_awaitable, stoppedOrResumed));
            continue;
        }
        if (auto frame = self->frameBox_->take()) {
            std::string jpeg = co_await encodeOnPool(self, std::move(frame));
            // A stop that came while the frame was encoded (its device may no longer be trusted) sends nothing more.
            if (self->pumpGeneration_ != generation) break;
            if (!jpeg.empty()) {
                const std::size_t bytes = jpeg.size();
                std::string userId = self->setup_.userId;
                std::string subject = self->setup_.streamSubject;
                BusHeaders noHeaders;
                co_await self->services_.publishing->publishStream(std::move(userId), std::move(subject),
                                                                   std::move(jpeg), std::move(noHeaders));
                if (published++ == 0)
                    self->services_.output("[Simulator] mjpeg first frame published " + std::to_string(bytes) +
                                           " bytes -> " + self->setup_.streamSubject);
            }
        }
        if (self->pumpGeneration_ != generation) break;
        self->pumpSleep_->expires_after(interval);
        boost::system::error_code ignored;
        co_await self->pumpSleep_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace tamzil::host
