// The screen's encode path as a GStreamer pipeline: BGRA frames in, VP8 over RTP out, either into
// a webrtcbin or into a bare sink (the same encode work with no WebRTC, for comparisons).
#pragma once

#include "Platform/Simulator/SimulatorFramebufferSource.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;

namespace tamzil::platform {

// The encoder's limits: the bit-rate window and the frame-rate cap.
struct SimulatorVideoTuning {
    int minBitrate = 0;
    int maxBitrate = 0;
    int maxFps = 0;
};

// appsrc → videoconvert → videoscale → videorate → size filter → vp8enc → rtpvp8pay → sink.
// Frames may be pushed from any thread; the other calls come from the owner's one thread.
class SimulatorVideoPipeline {
public:
    enum class Sink { webrtc, bare };

    // Where ICE looks for a way to the peer.
    struct Ice {
        // "stun://host:port", or empty for none.
        std::string stunServer;
        // The only local addresses to offer; empty: those of every interface but loopback.
        std::vector<std::string> localAddresses;
        // How often an unanswered check or keep-alive is sent again before its pair fails;
        // the ICE library's own number when absent.
        std::optional<unsigned> checkRetransmissions;
    };

    // Throws std::runtime_error when an element cannot be made.
    SimulatorVideoPipeline(Sink sink, const Ice& ice);
    ~SimulatorVideoPipeline();
    SimulatorVideoPipeline(const SimulatorVideoPipeline&) = delete;
    SimulatorVideoPipeline& operator=(const SimulatorVideoPipeline&) = delete;

    // GStreamer itself, once per process.
    static void initialise();

    void play();
    // Tears the pipeline down; frames pushed afterwards are dropped. Safe to call twice.
    void stop();
    // Scales every frame to this size; without a call frames keep their own size.
    void adaptOutput(int width, int height);
    void tune(const SimulatorVideoTuning& tuning);
    // The RTP payload type the answer agreed on for VP8.
    void setPayloadType(int payloadType);
    // Queues one frame without copying it; when two wait, the older is dropped.
    void push(std::shared_ptr<const SimulatorPixelBuffer> frame);

    // The webrtcbin, or null for a bare pipeline. Owned by the pipeline.
    GstElement* webrtc() const { return webrtc_; }

private:
    GstElement* element(const char* name) const;
    void applyOutputCaps();

    GstElement* pipeline_ = nullptr;
    GstElement* source_ = nullptr;
    GstElement* scaled_ = nullptr;
    GstElement* rate_ = nullptr;
    GstElement* encoder_ = nullptr;
    GstElement* payloader_ = nullptr;
    GstElement* rtpCaps_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::mutex sizeLock_;
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    bool stopped_ = false;
    int outputWidth_ = 0;
    int outputHeight_ = 0;
    int outputFps_ = 30;
};

}  // namespace tamzil::platform
