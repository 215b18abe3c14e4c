// SimulatorTestPhonePeer: webrtcbin → rtpvp8depay → vp8dec → a sink that notes each frame's size.
#include "tests/Tamzil_Host/Simulator/SimulatorTestPhonePeer.hpp"

#include "Platform/Simulator/SimulatorVideoPipeline.hpp"

// webrtcbin's library is marked unstable; this code follows the 1.22 one.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace tamzil::testing {

struct SimulatorTestPhonePeer::State {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstWebRTCDataChannel* channel = nullptr;
    std::vector<GstWebRTCDataChannel*> moreChannels;
    std::mutex mutex;
    std::vector<std::pair<unsigned, std::string>> candidates;
    int frames = 0;
    std::pair<int, int> size{0, 0};
    bool decode = true;
};

namespace {

using PhoneState = SimulatorTestPhonePeer::State;

void phoneCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* state = static_cast<PhoneState*>(data);
    std::lock_guard lock(state->mutex);
    state->candidates.emplace_back(mline, candidate ? candidate : "");
}

void phoneFrame(GstElement*, GstBuffer*, GstPad* pad, gpointer data) {
    auto* state = static_cast<PhoneState*>(data);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    int width = 0, height = 0;
    if (caps) {
        const GstStructure* structure = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(structure, "width", &width);
        gst_structure_get_int(structure, "height", &height);
        gst_caps_unref(caps);
    }
    std::lock_guard lock(state->mutex);
    ++state->frames;
    state->size = {width, height};
}

void phoneStream(GstElement*, GstPad* pad, gpointer data) {
    auto* state = static_cast<PhoneState*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* decode = gst_parse_bin_from_description(
        state->decode ? "rtpvp8depay ! vp8dec ! fakesink name=frames signal-handoffs=true sync=false"
                      : "fakesink name=frames signal-handoffs=true sync=false",
        TRUE, nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(decode), "frames");
    g_signal_connect(sink, "handoff", G_CALLBACK(phoneFrame), state);
    gst_object_unref(sink);
    gst_bin_add(GST_BIN(state->pipeline), decode);
    gst_element_sync_state_with_parent(decode);
    GstPad* sinkPad = gst_element_get_static_pad(decode, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

}  // namespace

GstStructure* SimulatorTestPhonePeer::settle(GstElement* webrtc, const char* action,
                                             GstWebRTCSessionDescription* description) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, action, description, promise);
    GstStructure* reply = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
        if (const GstStructure* given = gst_promise_get_reply(promise)) reply = gst_structure_copy(given);
    gst_promise_unref(promise);
    return reply;
}

SimulatorTestPhonePeer::SimulatorTestPhonePeer(bool decode, int inputChannels) : state_(std::make_shared<State>()) {
    platform::SimulatorVideoPipeline::initialise();
    state_->decode = decode;
    state_->pipeline = gst_pipeline_new("phone");
    state_->webrtc = gst_element_factory_make("webrtcbin", "phone-webrtc");
    g_object_set(state_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(state_->pipeline), state_->webrtc);
    // Loopback is all there is where these cases run.
    GObject* agent = nullptr;
    g_object_get(state_->webrtc, "ice-agent", &agent, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
    g_object_unref(agent);
    g_signal_connect(state_->webrtc, "on-ice-candidate", G_CALLBACK(phoneCandidate), state_.get());
    g_signal_connect(state_->webrtc, "pad-added", G_CALLBACK(phoneStream), state_.get());
    gst_element_set_state(state_->pipeline, GST_STATE_PLAYING);
    GstCaps* caps = gst_caps_from_string("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(state_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                          &transceiver);
    gst_caps_unref(caps);
    if (transceiver) gst_object_unref(transceiver);
    g_signal_emit_by_name(state_->webrtc, "create-data-channel", "simulator.input.v1", nullptr, &state_->channel);
    for (int i = 1; i < inputChannels; ++i) {
        GstWebRTCDataChannel* more = nullptr;
        g_signal_emit_by_name(state_->webrtc, "create-data-channel", "simulator.input.v1", nullptr, &more);
        if (more) state_->moreChannels.push_back(more);
    }
}

int SimulatorTestPhonePeer::closedChannels() {
    int closed = 0;
    std::vector<GstWebRTCDataChannel*> all = state_->moreChannels;
    if (state_->channel) all.push_back(state_->channel);
    for (GstWebRTCDataChannel* channel : all) {
        GstWebRTCDataChannelState channelState = GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
        g_object_get(channel, "ready-state", &channelState, nullptr);
        if (channelState == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) ++closed;
    }
    return closed;
}

SimulatorTestPhonePeer::~SimulatorTestPhonePeer() {
    vanish();
    if (state_->channel) g_object_unref(state_->channel);
    for (GstWebRTCDataChannel* channel : state_->moreChannels) g_object_unref(channel);
    gst_object_unref(state_->pipeline);
}

std::string SimulatorTestPhonePeer::createOffer() {
    GstStructure* reply = settle(state_->webrtc, "create-offer", nullptr);
    GstWebRTCSessionDescription* offer = nullptr;
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (reply) gst_structure_free(reply);
    if (!offer) return {};
    if (GstStructure* applied = settle(state_->webrtc, "set-local-description", offer))
        gst_structure_free(applied);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(offer);
    return sdp;
}

bool SimulatorTestPhonePeer::applyAnswer(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) return false;
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstStructure* reply = settle(state_->webrtc, "set-remote-description", answer);
    gst_webrtc_session_description_free(answer);
    const bool accepted = !reply || !gst_structure_has_field(reply, "error");
    if (reply) gst_structure_free(reply);
    return accepted;
}

void SimulatorTestPhonePeer::addRemoteCandidate(unsigned mlineIndex, const std::string& candidate) {
    g_signal_emit_by_name(state_->webrtc, "add-ice-candidate", mlineIndex, candidate.c_str());
}

std::vector<std::pair<unsigned, std::string>> SimulatorTestPhonePeer::takeLocalCandidates() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->candidates, {});
}

bool SimulatorTestPhonePeer::channelOpen() {
    if (!state_->channel) return false;
    GstWebRTCDataChannelState channelState = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(state_->channel, "ready-state", &channelState, nullptr);
    return channelState == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

void SimulatorTestPhonePeer::sendBinary(const std::string& bytes) {
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    g_signal_emit_by_name(state_->channel, "send-data", data);
    g_bytes_unref(data);
}

void SimulatorTestPhonePeer::sendText(const std::string& text) {
    g_signal_emit_by_name(state_->channel, "send-string", text.c_str());
}

int SimulatorTestPhonePeer::frames() {
    std::lock_guard lock(state_->mutex);
    return state_->frames;
}

std::pair<int, int> SimulatorTestPhonePeer::frameSize() {
    std::lock_guard lock(state_->mutex);
    return state_->size;
}

void SimulatorTestPhonePeer::vanish() { gst_element_set_state(state_->pipeline, GST_STATE_NULL); }

}  // namespace tamzil::testing
