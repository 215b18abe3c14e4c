// CPU of the simulator's screen paths against bare equivalents, per round and as ratios.
#include "Platform/Simulator/SimulatorVideoPipeline.hpp"
#include "Tamzil_Host/Simulator/MjpegStreamer.hpp"
#include "Tamzil_Host/Simulator/SimulatorJpegEncoder.hpp"
#include "bench/BenchSupport.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorLatePublishing.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorTestBackends.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorTestPhonePeer.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using namespace tamzil;
using Clock = std::chrono::steady_clock;

constexpr int benchWidth = 1179;
constexpr int benchHeight = 2556;

// Eight different screens, shown in turn: every frame differs from the one before.
std::vector<std::shared_ptr<const platform::SimulatorPixelBuffer>> benchScreens() {
    std::vector<std::shared_ptr<const platform::SimulatorPixelBuffer>> screens;
    for (int n = 0; n < 8; ++n) {
        auto frame = std::make_shared<platform::SimulatorPixelBuffer>();
        frame->width = benchWidth;
        frame->height = benchHeight;
        frame->stride = benchWidth * 4;
        frame->bgra.resize(static_cast<std::size_t>(frame->stride) * benchHeight);
        for (int y = 0; y < benchHeight; ++y)
            for (int x = 0; x < benchWidth; ++x) {
                auto* pixel = &frame->bgra[static_cast<std::size_t>(y) * frame->stride + static_cast<std::size_t>(x) * 4];
                pixel[0] = static_cast<std::uint8_t>(x + n * 31);
                pixel[1] = static_cast<std::uint8_t>(y + n * 17);
                pixel[2] = static_cast<std::uint8_t>((x ^ y) + n * 53);
                pixel[3] = 255;
            }
        screens.push_back(std::move(frame));
    }
    return screens;
}

// Calls the step at the rate for the length of the run; the CPU seconds the process spent meanwhile.
template <class Step>
double benchCpuOver(double seconds, double rate, Step step) {
    const double before = bench::cpuSeconds();
    const auto start = Clock::now();
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    for (long n = 0; Clock::now() - start < std::chrono::duration<double>(seconds); ++n) {
        step(n);
        std::this_thread::sleep_until(start + interval * (n + 1));
    }
    return bench::cpuSeconds() - before;
}

platform::SimulatorVideoPipeline::Ice benchLoopback() {
    platform::SimulatorVideoPipeline::Ice ice;
    ice.localAddresses.push_back("127.0.0.1");
    return ice;
}

void benchTune(platform::SimulatorVideoPipeline& pipeline) {
    platform::SimulatorVideoTuning tuning;
    tuning.minBitrate = 2'000'000;
    tuning.maxBitrate = 8'000'000;
    tuning.maxFps = 30;
    pipeline.tune(tuning);
    pipeline.adaptOutput(720, 1561);
}

// The host's answer to the peer's offer, as the connection makes it.
std::string benchAnswer(platform::SimulatorVideoPipeline& host, const std::string& offerSdp) {
    GstSDPMessage* offer = nullptr;
    gst_sdp_message_new_from_text(offerSdp.c_str(), &offer);
    auto* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer);
    using testing::SimulatorTestPhonePeer;
    if (auto* reply = SimulatorTestPhonePeer::settle(host.webrtc(), "set-remote-description", remote))
        gst_structure_free(reply);
    gst_webrtc_session_description_free(remote);
    GstStructure* reply = SimulatorTestPhonePeer::settle(host.webrtc(), "create-answer", nullptr);
    GstWebRTCSessionDescription* answer = nullptr;
    if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (reply) gst_structure_free(reply);
    if (!answer) throw std::runtime_error("no answer");
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string sdp = text;
    g_free(text);
    if (auto* applied = SimulatorTestPhonePeer::settle(host.webrtc(), "set-local-description", answer))
        gst_structure_free(applied);
    gst_webrtc_session_description_free(answer);
    return sdp;
}

void benchHostCandidate(GstElement*, guint mline, gchar* candidate, gpointer peer) {
    if (candidate && *candidate)
        static_cast<testing::SimulatorTestPhonePeer*>(peer)->addRemoteCandidate(mline, candidate);
}

double benchWebRtc(double seconds, const std::vector<std::shared_ptr<const platform::SimulatorPixelBuffer>>& screens,
                   int& packets) {
    platform::SimulatorVideoPipeline host(platform::SimulatorVideoPipeline::Sink::webrtc, benchLoopback());
    testing::SimulatorTestPhonePeer peer(false);
    g_signal_connect(host.webrtc(), "on-ice-candidate", G_CALLBACK(benchHostCandidate), &peer);
    host.play();
    const std::string answer = benchAnswer(host, peer.createOffer());
    peer.applyAnswer(answer);
    benchTune(host);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        for (const auto& [mline, candidate] : peer.takeLocalCandidates())
            if (!candidate.empty())
                g_signal_emit_by_name(host.webrtc(), "add-ice-candidate", mline, candidate.c_str());
        host.push(screens[0]);
        if (peer.frames() > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const double cpu = benchCpuOver(seconds, 30, [&](long n) { host.push(screens[static_cast<std::size_t>(n) % 8]); });
    packets = peer.frames();
    g_signal_handlers_disconnect_by_data(host.webrtc(), &peer);
    host.stop();
    return cpu;
}

double benchBarePipeline(double seconds, const std::vector<std::shared_ptr<const platform::SimulatorPixelBuffer>>& screens) {
    platform::SimulatorVideoPipeline bare(platform::SimulatorVideoPipeline::Sink::bare, {});
    benchTune(bare);
    bare.play();
    const double cpu = benchCpuOver(seconds, 30, [&](long n) { bare.push(screens[static_cast<std::size_t>(n) % 8]); });
    bare.stop();
    return cpu;
}

// The MJPEG stream at its defaults over a screen that changes 30 times a second.
double benchMjpeg(double seconds, int& published) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    boost::asio::thread_pool encoding(2);
    host::testing::SimulatorLatePublishing publishing;
    auto screen = std::make_shared<testing::SimulatorTestScreen>();
    host::SimulatorScreenPlatform platform;
    platform.framebuffers = testing::simulatorTestSources(screen);
    platform.idleTimer = false;
    host::MjpegStreamer::Setup setup;
    setup.connectionId = "bench";
    setup.udid = screen->bootedUdid;
    setup.streamSubject = "device.event.bench.phone.frames";
    setup.userId = "bench";
    const auto strand = boost::asio::make_strand(io.get_executor());
    auto streamer = std::make_shared<host::MjpegStreamer>(
        setup, host::MjpegStreamer::Services{strand, encoding.get_executor(), &publishing, platform, [](const std::string&) {}});
    boost::asio::co_spawn(strand, streamer->start(), boost::asio::use_future).get();
    const double cpu = benchCpuOver(seconds, 30, [&](long) { screen->change(); });
    boost::asio::post(strand, boost::asio::use_future([&] { streamer->stop(); })).get();
    published = publishing.uncarriedFrames;
    work.reset();
    runner.join();
    encoding.join();
    return cpu;
}

// The same screens read and encoded at the stream's default rate, quality and width.
double benchBareJpeg(double seconds) {
    auto screen = std::make_shared<testing::SimulatorTestScreen>();
    testing::SimulatorTestSource source(screen);
    host::SimulatorJpegEncoder encoder;
    const host::MjpegStreamParameters defaults;
    return benchCpuOver(seconds, defaults.maxFps, [&](long) {
        screen->change();
        encoder.encode(*source.pixels(0), defaults.quality, defaults.maxWidth);
    });
}

void benchReport(const char* what, std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s ratio min/median/max: %.2f / %.2f / %.2f\n", what, ratios.front(), ratios[ratios.size() / 2],
                ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 30.0;
    platform::SimulatorVideoPipeline::initialise();
    const auto screens = benchScreens();
    std::vector<double> webRtcRatios, mjpegRatios;
    for (int round = 1; round <= rounds; ++round) {
        int packets = 0, published = 0;
        const double webRtc = benchWebRtc(seconds, screens, packets);
        const double bare = benchBarePipeline(seconds, screens);
        const double mjpeg = benchMjpeg(seconds, published);
        const double loop = benchBareJpeg(seconds);
        std::printf("round %d: webrtc %.2f s CPU (%d RTP packets received), bare pipeline %.2f s; "
                    "mjpeg %.2f s CPU (%d frames), bare loop %.2f s\n",
                    round, webRtc, packets, bare, mjpeg, published, loop);
        std::fflush(stdout);
        webRtcRatios.push_back(webRtc / bare);
        mjpegRatios.push_back(mjpeg / loop);
    }
    benchReport("webrtc / bare pipeline", webRtcRatios);
    benchReport("mjpeg / bare loop", mjpegRatios);
    return 0;
}
