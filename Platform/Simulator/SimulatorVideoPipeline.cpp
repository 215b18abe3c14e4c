// SimulatorVideoPipeline: one GStreamer pipeline per screen connection.
#include "Platform/Simulator/SimulatorVideoPipeline.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <stdexcept>

namespace tamzil::platform {

namespace {

// The encode path shared by both sinks. The rate stage fills no gap longer than a frame and a
// half, so a still screen is not encoded again and again. Realtime VP8 without look-ahead, a
// key frame at least every two seconds so a phone that lost one recovers soon.
constexpr const char* simulatorEncodePath =
    "appsrc name=source is-live=true format=time do-timestamp=true max-buffers=2 "
    "! videoconvert ! videoscale ! videorate name=rate max-duplication-time=50000000 "
    "! capsfilter name=scaled caps=video/x-raw,framerate=30/1 "
    "! vp8enc name=encoder deadline=1 cpu-used=8 lag-in-frames=0 end-usage=vbr keyframe-max-dist=60 "
    "! rtpvp8pay name=payloader pt=96 "
    "! capsfilter name=rtpcaps caps=application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96 ";

GstCaps* simulatorRtpCaps(int payloadType) {
    return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                               "VP8", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, payloadType, nullptr);
}

void simulatorReleaseFrame(gpointer frame) { delete static_cast<std::shared_ptr<const SimulatorPixelBuffer>*>(frame); }

}  // namespace

void SimulatorVideoPipeline::initialise() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

SimulatorVideoPipeline::SimulatorVideoPipeline(Sink sink, const Ice& ice) {
    initialise();
    std::string description = simulatorEncodePath;
    description += sink == Sink::webrtc ? "! webrtcbin name=webrtc bundle-policy=max-bundle" : "! fakesink sync=false";
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (error || !pipeline_) {
        const std::string reason = error ? error->message : "no pipeline";
        if (error) g_error_free(error);
        if (pipeline_) gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        throw std::runtime_error("video pipeline unavailable: " + reason);
    }
    source_ = element("source");
    scaled_ = element("scaled");
    rate_ = element("rate");
    encoder_ = element("encoder");
    payloader_ = element("payloader");
    rtpCaps_ = element("rtpcaps");
    gst_util_set_object_arg(G_OBJECT(source_), "leaky-type", "downstream");
    if (sink == Sink::webrtc) {
        webrtc_ = element("webrtc");
        if (!ice.stunServer.empty()) g_object_set(webrtc_, "stun-server", ice.stunServer.c_str(), nullptr);
        GObject* iceAgent = nullptr;
        g_object_get(webrtc_, "ice-agent", &iceAgent, nullptr);
        for (const auto& address : ice.localAddresses) {
            gboolean added = FALSE;
            g_signal_emit_by_name(iceAgent, "add-local-ip-address", address.c_str(), &added);
        }
        GObject* agent = nullptr;
        g_object_get(iceAgent, "agent", &agent, nullptr);
        // Keep-alives that expect an answer: a peer that went away fails the connection.
        g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        if (ice.checkRetransmissions) g_object_set(agent, "stun-max-retransmissions", *ice.checkRetransmissions, nullptr);
        g_object_unref(agent);
        g_object_unref(iceAgent);
    }
}

SimulatorVideoPipeline::~SimulatorVideoPipeline() {
    stop();
    for (GstElement* owned : {source_, scaled_, rate_, encoder_, payloader_, rtpCaps_, webrtc_})
        if (owned) gst_object_unref(owned);
    if (pipeline_) gst_object_unref(pipeline_);
}

GstElement* SimulatorVideoPipeline::element(const char* name) const {
    GstElement* found = gst_bin_get_by_name(GST_BIN(pipeline_), name);
    if (!found) throw std::runtime_error(std::string("video pipeline has no ") + name);
    return found;
}

void SimulatorVideoPipeline::play() { gst_element_set_state(pipeline_, GST_STATE_PLAYING); }

void SimulatorVideoPipeline::stop() {
    {
        std::lock_guard guard(sizeLock_);
        if (stopped_ || !pipeline_) return;
        stopped_ = true;
    }
    gst_element_set_state(pipeline_, GST_STATE_NULL);
}

void SimulatorVideoPipeline::adaptOutput(int width, int height) {
    outputWidth_ = width;
    outputHeight_ = height;
    applyOutputCaps();
}

void SimulatorVideoPipeline::applyOutputCaps() {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, outputFps_, 1, nullptr);
    if (outputWidth_ > 0 && outputHeight_ > 0)
        gst_caps_set_simple(caps, "width", G_TYPE_INT, outputWidth_, "height", G_TYPE_INT, outputHeight_, nullptr);
    g_object_set(scaled_, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

void SimulatorVideoPipeline::tune(const SimulatorVideoTuning& tuning) {
    // The target is the ceiling; the encoder may fall short of it by as much as the floor allows.
    const int undershoot = tuning.maxBitrate > 0 ? 100 - (100 * tuning.minBitrate) / tuning.maxBitrate : 100;
    g_object_set(encoder_, "target-bitrate", tuning.maxBitrate, "undershoot", undershoot, "overshoot", 0, nullptr);
    g_object_set(rate_, "max-rate", tuning.maxFps, nullptr);
    outputFps_ = tuning.maxFps > 0 ? tuning.maxFps : outputFps_;
    applyOutputCaps();
}

void SimulatorVideoPipeline::setPayloadType(int payloadType) {
    g_object_set(payloader_, "pt", static_cast<guint>(payloadType), nullptr);
    GstCaps* caps = simulatorRtpCaps(payloadType);
    g_object_set(rtpCaps_, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

void SimulatorVideoPipeline::push(std::shared_ptr<const SimulatorPixelBuffer> frame) {
    if (!frame || frame->width <= 0 || frame->height <= 0) return;
    {
        std::lock_guard guard(sizeLock_);
        if (stopped_) return;
        if (frame->width != sourceWidth_ || frame->height != sourceHeight_) {
            sourceWidth_ = frame->width;
            sourceHeight_ = frame->height;
            GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                                                frame->width, "height", G_TYPE_INT, frame->height, "framerate",
                                                GST_TYPE_FRACTION, 0, 1, nullptr);
            gst_app_src_set_caps(GST_APP_SRC(source_), caps);
            gst_caps_unref(caps);
        }
    }
    const auto* pixels = frame->bgra.data();
    const gsize size = frame->bgra.size();
    const int width = frame->width;
    const int height = frame->height;
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {frame->stride};
    auto* kept = new std::shared_ptr<const SimulatorPixelBuffer>(std::move(frame));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(pixels), size, 0,
                                                    size, kept, simulatorReleaseFrame);
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRA, width, height, 1, offsets,
                                   strides);
    gst_app_src_push_buffer(GST_APP_SRC(source_), buffer);
}

}  // namespace tamzil::platform
