// NativeSimulatorWebRTCConnection over GStreamer's webrtcbin: offer in, answer out, the screen as VP8.
#include "Tamzil_Host/Simulator/NativeSimulatorWebRTCConnection.hpp"

#include "Platform/Files/EnvironmentSetting.hpp"
#include "Platform/Simulator/SimulatorPngImage.hpp"
#include "Platform/Simulator/SimulatorVideoPipeline.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Simulator/SimulatorFramebufferCapturer.hpp"
#include "Tamzil_Host/Simulator/SimulatorInputCommandQueue.hpp"
#include "Tamzil_Host/Simulator/SimulatorInputController.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

// webrtcbin's library is marked unstable; this code follows the 1.22 one.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cmath>

namespace tamzil::host {

namespace asio = boost::asio;
namespace simv1 = v1::simulator;
using bus::BusErrorCode;
using SimulatorStrand = asio::strand<asio::any_io_executor>;

namespace {

// A promise of webrtcbin whose reply is handed to an awaiting coroutine on the strand.
struct SimulatorPromiseWait {
    SimulatorStrand strand;
    asio::any_completion_handler<void(GstStructure*)> handler;
};

void simulatorPromiseChanged(GstPromise* promise, gpointer data) {
    auto* wait = static_cast<SimulatorPromiseWait*>(data);
    GstStructure* reply = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
        if (const GstStructure* given = gst_promise_get_reply(promise)) reply = gst_structure_copy(given);
    asio::post(wait->strand, [handler = std::move(wait->handler), reply]() mutable { std::move(handler)(reply); });
}

using SimulatorReply = std::unique_ptr<GstStructure, decltype(&gst_structure_free)>;

// Emits a webrtcbin action that answers through a promise, and waits for the answer.
asio::awaitable<SimulatorReply> simulatorPromised(SimulatorStrand strand, GstElement* webrtc, const char* action,
                                                  GstWebRTCSessionDescription* description) {
    GstStructure* reply = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(GstStructure*)>(
        [&](auto handler) {
            auto* wait = new SimulatorPromiseWait{strand, std::move(handler)};
            GstPromise* promise = gst_promise_new_with_change_func(
                simulatorPromiseChanged, wait, [](gpointer data) { delete static_cast<SimulatorPromiseWait*>(data); });
            if (description)
                g_signal_emit_by_name(webrtc, action, description, promise);
            else
                g_signal_emit_by_name(webrtc, action, nullptr, promise);
            gst_promise_unref(promise);
        },
        asio::use_awaitable);
    co_return SimulatorReply(reply, gst_structure_free);
}

// The error a promise reported, thrown as it stands.
void simulatorThrowReplyError(const SimulatorReply& reply) {
    if (!reply || !gst_structure_has_field(reply.get(), "error")) return;
    GError* error = nullptr;
    gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
    const std::string message = error ? error->message : "WebRTC negotiation failed";
    if (error) g_error_free(error);
    throw std::runtime_error(message);
}

// The payload type the answer gives VP8 on its video section; 96 when it names none.
int simulatorVp8PayloadType(const GstSDPMessage* sdp) {
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
        if (std::string(gst_sdp_media_get_media(media)) != "video") continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            if (!attribute->key || std::string(attribute->key) != "rtpmap" || !attribute->value) continue;
            const std::string value = attribute->value;
            const auto space = value.find(' ');
            if (space == std::string::npos) continue;
            std::string codec = value.substr(space + 1, 4);
            for (auto& c : codec) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (codec == "VP8/") return std::atoi(value.c_str());
        }
    }
    return 96;
}

}  // namespace

// What a GStreamer thread gets: where to post, and whom to post for. It never takes the
// connection itself, so a connection is never released on one of those threads.
struct NativeSimulatorWebRTCConnection::SignalTarget {
    std::weak_ptr<NativeSimulatorWebRTCConnection> connection;
    SimulatorStrand strand;

    static void forget(gpointer target, GClosure*) { delete static_cast<SignalTarget*>(target); }
    static const SignalTarget& of(void* target) { return *static_cast<const SignalTarget*>(target); }
};

std::string NativeSimulatorWebRTCConnection::configuredStunServer() {
    const std::string host = platform::environmentSetting("TAMZIL_SIMULATOR_STUN_HOST", TAMZIL_SIMULATOR_STUN_HOST);
    return host.empty() ? std::string() : "stun://" + host + ":19302";
}

int NativeSimulatorWebRTCConnection::adaptedHeight(int widthPx, int heightPx) {
    return static_cast<int>(std::lround(static_cast<double>(heightPx) * adaptedWidth / widthPx));
}

SimulatorConnectionFactory NativeSimulatorWebRTCConnection::factory(SimulatorWebRTCServices services) {
    return [services](const simv1::ConnectRequest& request, const std::string& connectionId, SimulatorPushRoute route) {
        return std::make_shared<NativeSimulatorWebRTCConnection>(request, connectionId, std::move(route), services);
    };
}

NativeSimulatorWebRTCConnection::NativeSimulatorWebRTCConnection(const simv1::ConnectRequest& request,
                                                                 std::string connectionId, SimulatorPushRoute route,
                                                                 SimulatorWebRTCServices services)
    : connectionId_(std::move(connectionId)),
      udid_(request.udid()),
      offerSdp_(request.offer_sdp()),
      route_(std::move(route)),
      services_(std::move(services)) {}

// A connection dropped without close (its start failed) still ends its media.
NativeSimulatorWebRTCConnection::~NativeSimulatorWebRTCConnection() { close(); }

asio::awaitable<simv1::ConnectResponse> NativeSimulatorWebRTCConnection::start() {
    try {
        pipeline_ = std::make_shared<platform::SimulatorVideoPipeline>(platform::SimulatorVideoPipeline::Sink::webrtc,
                                                                       services_.ice);
    } catch (const std::exception&) {
        throw BrokerError::application("failed to create simulator WebRTC peer connection", BusErrorCode::internalError);
    }
    commands_ = std::make_shared<SimulatorInputCommandQueue>(services_.strand, connectionId_, udid_, services_.output);
    GstElement* webrtc = pipeline_->webrtc();
    connectSignals();
    pipeline_->play();

    GstSDPMessage* offer = nullptr;
    gst_sdp_message_new_from_text(offerSdp_.c_str(), &offer);
    if (!offer || gst_sdp_message_medias_len(offer) == 0) {
        if (offer) gst_sdp_message_free(offer);
        throw std::runtime_error("the WebRTC offer could not be read");
    }
    GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer);
    auto applied = co_await simulatorPromised(services_.strand, webrtc, "set-remote-description", remote);
    gst_webrtc_session_description_free(remote);
    simulatorThrowReplyError(applied);

    auto answered = co_await simulatorPromised(services_.strand, webrtc, "create-answer", nullptr);
    simulatorThrowReplyError(answered);
    GstWebRTCSessionDescription* answer = nullptr;
    if (answered) gst_structure_get(answered.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (!answer) throw BrokerError::application("failed to create simulator WebRTC answer", BusErrorCode::internalError);
    gchar* answerText = gst_sdp_message_as_text(answer->sdp);
    const std::string answerSdp = answerText ? answerText : "";
    g_free(answerText);
    pipeline_->setPayloadType(simulatorVp8PayloadType(answer->sdp));
    auto local = co_await simulatorPromised(services_.strand, webrtc, "set-local-description", answer);
    gst_webrtc_session_description_free(answer);
    simulatorThrowReplyError(local);

    tuneVideoSender();
    asio::co_spawn(services_.strand, startCapture(weak_from_this()), asio::detached);

    simv1::ConnectResponse response;
    response.set_connection_id(connectionId_);
    response.set_answer_sdp(answerSdp);
    response.set_input_supported(true);
    response.set_capture_method(captureMethod);
    response.set_input_method(inputMethod);
    response.set_warning("");
    co_return response;
}

void NativeSimulatorWebRTCConnection::connectSignals() {
    using Self = NativeSimulatorWebRTCConnection;
    GstElement* webrtc = pipeline_->webrtc();
    const auto target = [this] { return new SignalTarget{weak_from_this(), services_.strand}; };
    g_signal_connect_data(webrtc, "on-ice-candidate", G_CALLBACK(&Self::onIceCandidate), target(),
                          SignalTarget::forget, GConnectFlags(0));
    g_signal_connect_data(webrtc, "on-data-channel", G_CALLBACK(&Self::onDataChannel), target(), SignalTarget::forget,
                          GConnectFlags(0));
    g_signal_connect_data(webrtc, "notify::ice-connection-state", G_CALLBACK(&Self::onIceState), target(),
                          SignalTarget::forget, GConnectFlags(0));
}

void NativeSimulatorWebRTCConnection::tuneVideoSender() {
    platform::SimulatorVideoTuning tuning;
    tuning.minBitrate = minBitrate;
    tuning.maxBitrate = maxBitrate;
    tuning.maxFps = maxFps;
    pipeline_->tune(tuning);
    services_.output("[Simulator] video sender tuned: minBitrate=" + std::to_string(minBitrate) +
                     " maxBitrate=" + std::to_string(maxBitrate) + " maxFps=" + std::to_string(maxFps) +
                     " degradation=balanced");
}

asio::awaitable<void> NativeSimulatorWebRTCConnection::startCapture(std::weak_ptr<NativeSimulatorWebRTCConnection> weak) {
    auto self = weak.lock();
    if (!self || self->closed_ || !self->pipeline_) co_return;
    const auto session = co_await self->services_.devices->bootedSession(self->udid_);
    const auto screen = session ? SimulatorDeviceScreen::of(*session) : std::nullopt;
    if (self->closed_) co_return;
    self->inputController_ = std::make_unique<SimulatorInputController>(
        self->udid_, session ? session->name() : std::string(), screen,
        SimulatorInputController::Dependencies{self->services_.strand, self->services_.platform.hid,
                                               self->services_.platform.pointer, self->services_.output,
                                               self->services_.platform.pointerCalls});
    self->commands_->setController(self->inputController_.get());
    if (screen) self->pipeline_->adaptOutput(adaptedWidth, adaptedHeight(screen->widthPx, screen->heightPx));
    std::vector<std::string> keyboardOff = {"write", "com.apple.iphonesimulator", "ConnectHardwareKeyboard", "-bool",
                                            "false"};
    co_await runAppleTool("defaults", std::move(keyboardOff), std::chrono::seconds(3));
    if (self->closed_) co_return;
    const bool capturing = co_await startFramebufferCapture(self);
    if (!capturing && !self->closed_) self->startScreenshotPolling();
}

asio::awaitable<bool> NativeSimulatorWebRTCConnection::startFramebufferCapture(
    std::shared_ptr<NativeSimulatorWebRTCConnection> self) {
    const auto& services = self->services_;
    auto capturer = SimulatorFramebufferCapturer::make(
        SimulatorFramebufferCapturer::paced(services.platform, services.strand.get_inner_executor(), services.output, maxFps));
    std::string udid = self->udid_;
    SimulatorFrameHandler onFrame = [pipeline = self->pipeline_](
                                        std::shared_ptr<const platform::SimulatorPixelBuffer> frame,
                                        std::int64_t) { pipeline->push(std::move(frame)); };
    std::optional<std::string> failure;
    try {
        co_await capturer->startQueued(std::move(udid), std::move(onFrame));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        capturer->stopQueued();
        self->services_.output("[Simulator] framebuffer capture unavailable, falling back: " + *failure);
        co_return false;
    }
    // Closed while the capture started: it stops at once.
    if (self->closed_) {
        capturer->stopQueued();
        co_return true;
    }
    self->framebufferCapturer_ = std::move(capturer);
    co_return true;
}

void NativeSimulatorWebRTCConnection::startScreenshotPolling() {
    if (pollPause_) pollPause_->cancel();
    pollPause_ = std::make_shared<asio::steady_timer>(services_.strand);
    asio::co_spawn(services_.strand, pollScreenshots(weak_from_this(), pollPause_, ++pollGeneration_), asio::detached);
}

asio::awaitable<void> NativeSimulatorWebRTCConnection::pollScreenshots(std::weak_ptr<NativeSimulatorWebRTCConnection> weak,
                                                                       std::shared_ptr<asio::steady_timer> pause,
                                                                       std::uint64_t generation) {
    const auto interval = SimulatorFramebufferCapturer::frameInterval(maxFps);
    const auto current = [&weak, generation] {
        auto self = weak.lock();
        return self && !self->closed_ && self->pollGeneration_ == generation ? self : nullptr;
    };
    for (;;) {
        const auto roundStart = std::chrono::steady_clock::now();
        if (auto self = current()) co_await captureScreenshotFrame(std::move(self));
        if (!current()) co_return;
        const auto rest = interval - (std::chrono::steady_clock::now() - roundStart);
        if (rest <= std::chrono::nanoseconds::zero()) continue;
        pause->expires_after(rest);
        boost::system::error_code ignored;
        co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

asio::awaitable<void> NativeSimulatorWebRTCConnection::captureScreenshotFrame(
    std::shared_ptr<NativeSimulatorWebRTCConnection> self) {
    std::vector<std::string> args = {"simctl", "io", self->udid_, "screenshot", "--type=png", "-"};
    const auto shot = co_await runAppleTool("xcrun", std::move(args), std::chrono::seconds(3));
    if (!shot.started || shot.exitCode != 0) {
        self->services_.output("[Simulator] capture: screenshot failed (simctl returned nil) udid=" + self->udid_);
        co_return;
    }
    // Decoded on the blocking pool, the frame handed back to the strand only while its loop stands.
    auto decode = [png = shot.stdout] { return platform::SimulatorPngImage::decode(png); };
    auto frame = co_await awaitPoolWork(ProcessRunner::blockingPool(), std::move(decode));
    if (!frame) {
        self->services_.output("[Simulator] capture: pixelBuffer conversion failed pngBytes=" +
                               std::to_string(shot.stdout.size()));
        co_return;
    }
    if (self->closed_ || !self->pipeline_) co_return;
    const int width = frame->width;
    const int height = frame->height;
    self->pipeline_->push(std::move(frame));
    const auto count = ++self->frameCount_;
    if (count == 1 || count % 50 == 0)
        self->services_.output("[Simulator] capture: pushed frame #" + std::to_string(count) + " " +
                               std::to_string(width) + "x" + std::to_string(height) +
                               " pngBytes=" + std::to_string(shot.stdout.size()));
}

asio::awaitable<void> NativeSimulatorWebRTCConnection::addRemoteCandidate(simv1::IceEvent event) {
    if (event.connection_id() != connectionId_)
        throw BrokerError::application("simulator connection not found", BusErrorCode::notFound);
    if (closed_ || !pipeline_) throw BrokerError::application("simulator connection is closed", BusErrorCode::notFound);
    g_signal_emit_by_name(pipeline_->webrtc(), "add-ice-candidate", static_cast<guint>(event.sdp_mline_index()),
                          event.candidate().c_str());
    co_return;
}

void NativeSimulatorWebRTCConnection::close() {
    if (closed_) return;
    closed_ = true;
    ++pollGeneration_;
    if (pollPause_) pollPause_->cancel();
    pollPause_.reset();
    if (framebufferCapturer_) framebufferCapturer_->stopQueued();
    framebufferCapturer_.reset();
    if (commands_) commands_->setController(nullptr);
    if (inputController_) inputController_->releaseActiveTouch();
    inputController_.reset();
    for (GstWebRTCDataChannel* channel : channels_) dropChannel(channel);
    channels_.clear();
    if (pipeline_) {
        GstElement* webrtc = pipeline_->webrtc();
        for (auto handler : {reinterpret_cast<gpointer>(&NativeSimulatorWebRTCConnection::onIceCandidate),
                             reinterpret_cast<gpointer>(&NativeSimulatorWebRTCConnection::onDataChannel),
                             reinterpret_cast<gpointer>(&NativeSimulatorWebRTCConnection::onIceState)})
            g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr);
        pipeline_->stop();
    }
    pipeline_.reset();
}

void NativeSimulatorWebRTCConnection::onEnded(std::function<void()> ended) {
    ended_ = std::move(ended);
    if (iceEnded_ && !closed_ && ended_) ended_();
}

void NativeSimulatorWebRTCConnection::pushLocalCandidate(unsigned mlineIndex, std::string candidate) {
    if (closed_ || candidate.empty()) return;
    simv1::IceEvent event;
    event.set_connection_id(connectionId_);
    event.set_candidate(std::move(candidate));
    event.set_sdp_mid("");
    event.set_sdp_mline_index(static_cast<std::int32_t>(mlineIndex));
    std::string bytes;
    if (!event.SerializeToString(&bytes) || !services_.publishing) return;
    asio::co_spawn(services_.strand,
                   services_.publishing->publishDeviceEvent(route_.userId, route_.deviceId, iceEventName,
                                                            std::move(bytes)),
                   asio::detached);
}

void NativeSimulatorWebRTCConnection::adoptChannel(GstWebRTCDataChannel* channel) {
    if (closed_) {
        g_object_unref(channel);
        return;
    }
    if (channels_.size() >= maxInputChannels) {
        dropChannel(channel);
        return;
    }
    channels_.push_back(channel);
}

void NativeSimulatorWebRTCConnection::dropChannel(GstWebRTCDataChannel* channel) {
    g_signal_handlers_disconnect_matched(channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&NativeSimulatorWebRTCConnection::onChannelData),
                                         nullptr);
    gst_webrtc_data_channel_close(channel);
    g_object_unref(channel);
}

void NativeSimulatorWebRTCConnection::iceStateChanged() {
    if (closed_ || !pipeline_ || iceEnded_) return;
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(pipeline_->webrtc(), "ice-connection-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_CONNECTION_STATE_FAILED && state != GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED) return;
    iceEnded_ = true;
    if (ended_) ended_();
}

// GStreamer's threads below: nothing but posting to the strand (and reading a channel's label).

void NativeSimulatorWebRTCConnection::onIceCandidate(void*, unsigned mlineIndex, char* candidate, void* target) {
    const auto& to = SignalTarget::of(target);
    asio::post(to.strand, [weak = to.connection, mlineIndex, text = std::string(candidate ? candidate : "")]() mutable {
        if (auto connection = weak.lock()) connection->pushLocalCandidate(mlineIndex, std::move(text));
    });
}

void NativeSimulatorWebRTCConnection::onDataChannel(void*, GstWebRTCDataChannel* channel, void* target) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    const bool input = label && std::string(label) == inputChannelLabel;
    g_free(label);
    if (!input) return;
    const auto& to = SignalTarget::of(target);
    // Its messages are listened to at once, so none that follows the opening is missed.
    g_signal_connect_data(channel, "on-message-data", G_CALLBACK(&NativeSimulatorWebRTCConnection::onChannelData),
                          new SignalTarget(to), SignalTarget::forget, GConnectFlags(0));
    g_object_ref(channel);
    asio::post(to.strand, [weak = to.connection, channel] {
        if (auto connection = weak.lock())
            connection->adoptChannel(channel);
        else
            g_object_unref(channel);
    });
}

void NativeSimulatorWebRTCConnection::onIceState(void*, void*, void* target) {
    const auto& to = SignalTarget::of(target);
    asio::post(to.strand, [weak = to.connection] {
        if (auto connection = weak.lock()) connection->iceStateChanged();
    });
}

void NativeSimulatorWebRTCConnection::onChannelData(GstWebRTCDataChannel*, void* bytes, void* target) {
    if (!bytes) return;
    const auto& to = SignalTarget::of(target);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(static_cast<GBytes*>(bytes), &size));
    asio::post(to.strand, [weak = to.connection, message = std::string(data ? data : "", data ? size : 0)]() mutable {
        auto connection = weak.lock();
        if (connection && !connection->closed_) connection->commands_->enqueue(std::move(message));
    });
}

}  // namespace tamzil::host
