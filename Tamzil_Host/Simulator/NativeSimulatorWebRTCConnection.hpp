// One phone's live screen of a simulator device over WebRTC: a VP8 video track out, the
// phone's input channel in, ICE candidates trickled both ways.
#pragma once

#include "Platform/Simulator/SimulatorVideoPipeline.hpp"
#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/Simulator/SimulatorDevices.hpp"
#include "Tamzil_Host/Simulator/SimulatorScreenPlatform.hpp"
#include "Tamzil_Host/Simulator/SimulatorWebRTCConnection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <string>
#include <vector>

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace tamzil::host {

class SimulatorFramebufferCapturer;
class SimulatorInputCommandQueue;
class SimulatorInputController;

// What every connection of the family shares.
struct SimulatorWebRTCServices {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    BusPublishing* publishing = nullptr;
    const SimulatorDevices* devices = nullptr;
    SimulatorScreenPlatform platform;
    SimulatorOutput output;
    platform::SimulatorVideoPipeline::Ice ice;
};

// All state lives on the family's strand. GStreamer's threads only read a channel's label
// and post everything else there, holding the connection weakly.
class NativeSimulatorWebRTCConnection : public SimulatorWebRTCConnection,
                                        public std::enable_shared_from_this<NativeSimulatorWebRTCConnection> {
public:
    static constexpr const char* inputChannelLabel = "simulator.input.v1";
    static constexpr const char* iceEventName = "simulator.ice";
    static constexpr const char* captureMethod = "simulatorkit-framebuffer-webrtc";
    static constexpr const char* inputMethod = "webrtc-data-channel";
    static constexpr int maxBitrate = 8'000'000;
    static constexpr int minBitrate = 2'000'000;
    static constexpr int maxFps = 30;
    static constexpr int adaptedWidth = 720;
    // Input channels adopted at most; a phone that opens more has the others closed.
    static constexpr std::size_t maxInputChannels = 4;

    NativeSimulatorWebRTCConnection(const v1::simulator::ConnectRequest& request, std::string connectionId,
                                    SimulatorPushRoute route, SimulatorWebRTCServices services);
    ~NativeSimulatorWebRTCConnection() override;

    static SimulatorConnectionFactory factory(SimulatorWebRTCServices services);
    // The STUN server of the build or of TAMZIL_SIMULATOR_STUN_HOST, port 19302; empty when neither names a host.
    static std::string configuredStunServer();
    // The device height scaled to the adapted width, rounded half away from zero.
    static int adaptedHeight(int widthPx, int heightPx);

    boost::asio::awaitable<v1::simulator::ConnectResponse> start() override;
    boost::asio::awaitable<void> addRemoteCandidate(v1::simulator::IceEvent event) override;
    void close() override;
    void onEnded(std::function<void()> ended) override;

    const std::string& connectionId() const { return connectionId_; }
    std::size_t inputChannelCount() const { return channels_.size(); }

private:
    struct SignalTarget;

    void connectSignals();
    void negotiateFailed();
    void tuneVideoSender();
    static boost::asio::awaitable<void> startCapture(std::weak_ptr<NativeSimulatorWebRTCConnection> weak);
    // False when the device gives no frames: the screenshots stand in.
    static boost::asio::awaitable<bool> startFramebufferCapture(std::shared_ptr<NativeSimulatorWebRTCConnection> self);
    // The fallback: PNG screenshots from simctl, at most 30 a second.
    void startScreenshotPolling();
    static boost::asio::awaitable<void> pollScreenshots(std::weak_ptr<NativeSimulatorWebRTCConnection> weak,
                                                        std::shared_ptr<boost::asio::steady_timer> pause,
                                                        std::uint64_t generation);
    static boost::asio::awaitable<void> captureScreenshotFrame(std::shared_ptr<NativeSimulatorWebRTCConnection> self);
    void pushLocalCandidate(unsigned mlineIndex, std::string candidate);
    void adoptChannel(GstWebRTCDataChannel* channel);
    static void dropChannel(GstWebRTCDataChannel* channel);
    void iceStateChanged();

    static void onIceCandidate(void* webrtc, unsigned mlineIndex, char* candidate, void* target);
    static void onDataChannel(void* webrtc, GstWebRTCDataChannel* channel, void* target);
    static void onIceState(void* webrtc, void* spec, void* target);
    static void onChannelData(GstWebRTCDataChannel* channel, void* bytes, void* target);

    std::string connectionId_;
    std::string udid_;
    std::string offerSdp_;
    SimulatorPushRoute route_;
    SimulatorWebRTCServices services_;
    std::shared_ptr<platform::SimulatorVideoPipeline> pipeline_;
    std::vector<GstWebRTCDataChannel*> channels_;
    std::shared_ptr<SimulatorFramebufferCapturer> framebufferCapturer_;
    std::shared_ptr<boost::asio::steady_timer> pollPause_;
    std::uint64_t pollGeneration_ = 0;
    std::int64_t frameCount_ = 0;
    std::unique_ptr<SimulatorInputController> inputController_;
    std::shared_ptr<SimulatorInputCommandQueue> commands_;
    std::function<void()> ended_;
    bool iceEnded_ = false;
    bool closed_ = false;
};

}  // namespace tamzil::host
