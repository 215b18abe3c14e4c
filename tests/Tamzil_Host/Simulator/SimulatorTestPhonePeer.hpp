// The phone's media side in the WebRTC tests: a webrtcbin offering to receive video and
// opening the input channel, decoding what arrives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstStructure GstStructure;
typedef struct _GstWebRTCSessionDescription GstWebRTCSessionDescription;

namespace tamzil::testing {

// Calls block until GStreamer has answered; candidates and frames are gathered on its threads.
// Without decoding, the video is received and dropped (frames() then counts RTP packets).
class SimulatorTestPhonePeer {
public:
    // inputChannels: how many channels labelled as the input channel it opens (the first is the one it sends on).
    explicit SimulatorTestPhonePeer(bool decode = true, int inputChannels = 1);
    ~SimulatorTestPhonePeer();
    SimulatorTestPhonePeer(const SimulatorTestPhonePeer&) = delete;
    SimulatorTestPhonePeer& operator=(const SimulatorTestPhonePeer&) = delete;

    // The offer, already applied as the local description.
    std::string createOffer();
    // False when the answer was not accepted.
    bool applyAnswer(const std::string& sdp);
    void addRemoteCandidate(unsigned mlineIndex, const std::string& candidate);
    // The candidates gathered since the last call.
    std::vector<std::pair<unsigned, std::string>> takeLocalCandidates();

    bool channelOpen();
    // Of its input channels, how many the host closed.
    int closedChannels();
    void sendBinary(const std::string& bytes);
    void sendText(const std::string& text);

    int frames();
    // The size of the last decoded frame.
    std::pair<int, int> frameSize();
    // Stops everything at once, as a phone that went away.
    void vanish();

    struct State;

    // Emits a webrtcbin action that answers through a promise and waits for the answer: a copy
    // of its reply (the caller frees it), or null.
    static GstStructure* settle(GstElement* webrtc, const char* action, GstWebRTCSessionDescription* description);

private:
    std::shared_ptr<State> state_;
};

}  // namespace tamzil::testing
