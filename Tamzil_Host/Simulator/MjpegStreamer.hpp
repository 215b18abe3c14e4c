// One MJPEG screen stream: a capturer filling a one-slot box, a pump that scales, encodes and publishes.
#pragma once

#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/Simulator/LatestFrameBox.hpp"
#include "Tamzil_Host/Simulator/SimulatorFramebufferCapturer.hpp"
#include "Tamzil_Host/Simulator/SimulatorInputController.hpp"
#include "Tamzil_Host/Simulator/SimulatorScreenPlatform.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

class SimulatorJpegEncoder;

// Stream parameters after clamping.
struct MjpegStreamParameters {
    double maxFps = 12;
    double quality = 0.5;
    double maxWidth = 430;

    static MjpegStreamParameters clamped(std::optional<double> maxFps, std::optional<double> quality,
                                         std::optional<double> maxWidth);
    // 1 s divided by maxFps (at least 1), cut to whole nanoseconds.
    std::chrono::nanoseconds frameInterval() const;
};

// The input of one mjpeg_input request.
struct MjpegInput {
    struct Touch {
        int phase = 0;
        double x = 0;
        double y = 0;
    };
    std::optional<Touch> touch;
    std::optional<std::string> button;
};

// Start, stop and input run on the owner's strand; the pump runs there too and
// encodes on the encoding pool, so a frame never holds the strand. The capture and the
// pointer are called where the platform says, so a device that hangs never holds it either.
class MjpegStreamer : public std::enable_shared_from_this<MjpegStreamer> {
public:
    struct Setup {
        std::string connectionId;
        std::string udid;
        std::string streamSubject;
        std::string userId;
        std::string deviceName;
        std::optional<SimulatorDeviceScreen> deviceScreen;
        MjpegStreamParameters parameters;
    };
    struct Services {
        boost::asio::strand<boost::asio::any_io_executor> strand;
        boost::asio::any_io_executor encoding;
        BusPublishing* publishing = nullptr;
        SimulatorScreenPlatform platform;
        SimulatorOutput output;
    };

    MjpegStreamer(Setup setup, Services services);

    // Throws the capturer's error; a second call does nothing. A stop while it waits for the
    // capture leaves the stream stopped.
    boost::asio::awaitable<void> start();
    void stop();
    void handleInput(const MjpegInput& input);

    const std::string& connectionId() const { return setup_.connectionId; }
    const std::string& streamSubject() const { return setup_.streamSubject; }
    const std::string& userId() const { return setup_.userId; }
    const MjpegStreamParameters& parameters() const { return setup_.parameters; }
    bool running() const { return running_; }

    static v1::simulator::Button::Kind buttonKind(const std::string& name);

private:
    static boost::asio::awaitable<void> runPump(std::shared_ptr<MjpegStreamer> self, std::uint64_t generation);
    static boost::asio::awaitable<std::string> encodeOnPool(std::shared_ptr<MjpegStreamer> self,
                                                            std::shared_ptr<const platform::SimulatorPixelBuffer> frame);

    Setup setup_;
    Services services_;
    std::shared_ptr<LatestFrameBox> frameBox_ = std::make_shared<LatestFrameBox>();
    std::shared_ptr<SimulatorFramebufferCapturer> capturer_;
    std::unique_ptr<SimulatorInputController> inputController_;
    std::unique_ptr<boost::asio::steady_timer> pumpSleep_;
    std::uint64_t pumpGeneration_ = 0;
    std::shared_ptr<SimulatorJpegEncoder> encoder_;
    bool running_ = false;
    bool starting_ = false;
    bool stopAsked_ = false;
};

}  // namespace tamzil::host
