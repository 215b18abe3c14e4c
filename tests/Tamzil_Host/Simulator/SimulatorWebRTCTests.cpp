// WebRTC screens end to end: Xvfb as the device, a real nats-server, and a second webrtcbin as the
// phone, trickling candidates over the bus. ICE stays on loopback: the cases run in a process of
// their own inside a network namespace that has only `lo`.
#include "Tamzil_Host/Simulator/NativeSimulatorWebRTCConnection.hpp"
#include "Tamzil_Host/Simulator/SimulatorInputCommandQueue.hpp"
#include "Tamzil_Host/Simulator/SimulatorService.hpp"
#include "Platform/Simulator/XSimulatorDisplay.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorFakeTools.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorBusTest.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorTestPhonePeer.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorXFixture.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

extern char** environ;

namespace tamzil::host::testing {
namespace {

namespace simv1 = v1::simulator;

constexpr const char* webRtcInsideVariable = "TAMZIL_TEST_SIMULATOR_WEBRTC_INSIDE";
constexpr const char* webRtcUdid = "11111111-AAAA-BBBB-CCCC-000000000001";
constexpr const char* webRtcIceSubject = "device.event.user-1.phone-1.simulator.ice";

// GStreamer and GLib keep process-wide tables until exit; the leak checker is told of them alone.
constexpr const char* webRtcLeakSuppressions =
    "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgstreamer-1.0.so\n"
    "leak:libgstbase-1.0.so\nleak:libnice.so\nleak:libgstwebrtc\nleak:libgstsctp\nleak:libgstrtp\n";

class SimulatorWebRTCTest : public SimulatorBusTest {
protected:
    std::unique_ptr<tamzil::testing::SimulatorXvfb> xvfb;
    std::unique_ptr<tamzil::testing::SimulatorXClient> client;
    std::vector<simv1::IceEvent> hostCandidates;
    std::map<std::string, std::shared_ptr<tamzil::testing::SimulatorTestPhonePeer>> peers;
    bool trickling = true;
    std::shared_ptr<SimulatorService> service;

    void SetUp() override {
        if (!std::getenv(webRtcInsideVariable))
            GTEST_SKIP() << "runs inside a network namespace of its own (SimulatorWebRTCNamespace)";
        xvfb = std::make_unique<tamzil::testing::SimulatorXvfb>(1179, 2556);
        ASSERT_FALSE(xvfb->name().empty()) << "Xvfb did not start";
        ::setenv(platform::XSimulatorDisplay::displayVariable, xvfb->name().c_str(), 1);
        // A few screen changes a second: full-size frames are captured on the test's one thread.
        client = std::make_unique<tamzil::testing::SimulatorXClient>(xvfb->name(), 1179, 2556, 200ms);
        ASSERT_TRUE(client->mapped());
        listBootedIPhone(webRtcUdid);
        SimulatorService::Dependencies d;
        d.executor = io.get_executor();
        d.output = recordedOutput();
        d.publishing = &publishing;
        d.platform = SimulatorScreenPlatform::linuxDesktop(deviceCalls.executor());
        platform::SimulatorVideoPipeline::Ice loopback;
        loopback.localAddresses.push_back("127.0.0.1");
        loopback.checkRetransmissions = 2;
        d.webRtc = loopback;
        service = SimulatorService::make(std::move(d));
    }
    void TearDown() override {
        endDeviceWork();
        if (HasFailure()) {
            std::lock_guard lock(mutex);
            for (const auto& line : output)
                if (line.find("capture: fps") == std::string::npos) std::cerr << line << "\n";
            std::cerr << callsLog();
        }
        if (service) service->closeAllConnections();
        service.reset();
        client.reset();
        ::unsetenv(platform::XSimulatorDisplay::displayVariable);
    }

    bool printedLine(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(output.begin(), output.end(), line) != output.end();
    }

    asio::awaitable<void> bringUp() {
        co_await bringUpFamily(*service);
        asio::co_spawn(io, collectHostCandidates(phone->subscribe(webRtcIceSubject)), asio::detached);
        co_await phone->flush();
        asio::co_spawn(io, trickle(), asio::detached);
    }

    asio::awaitable<void> collectHostCandidates(bus::BusStream<bus::BusMessage> stream) {
        while (auto message = co_await stream.next()) hostCandidates.push_back(proto::decode<simv1::IceEvent>(message->payload));
    }

    // Both directions of trickle ICE for every linked phone, every 20 ms.
    asio::awaitable<void> trickle() {
        std::size_t delivered = 0;
        while (trickling) {
            for (; delivered < hostCandidates.size(); ++delivered) {
                const auto& event = hostCandidates[delivered];
                if (const auto peer = peers.find(event.connection_id()); peer != peers.end())
                    peer->second->addRemoteCandidate(static_cast<unsigned>(event.sdp_mline_index()), event.candidate());
            }
            const auto linked = peers;
            for (const auto& [id, peer] : linked)
                for (const auto& [mline, candidate] : peer->takeLocalCandidates()) {
                    simv1::IceEvent event;
                    event.set_connection_id(id);
                    event.set_candidate(candidate);
                    event.set_sdp_mline_index(static_cast<std::int32_t>(mline));
                    co_await outcome(phoneClient(true), "simulator.ice", event.SerializeAsString());
                }
            asio::steady_timer pause(io, 20ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }

    // Offers, connects under the id and applies the answer; the reply of connect.
    asio::awaitable<simv1::ConnectResponse> connect(std::shared_ptr<tamzil::testing::SimulatorTestPhonePeer> peer,
                                                    std::string id) {
        simv1::ConnectRequest request;
        request.set_udid(webRtcUdid);
        request.set_connection_id(id);
        request.set_offer_sdp(peer->createOffer());
        const auto message = co_await phoneClient(true).call(hostId, "simulator.connect", request.SerializeAsString(),
                                                             std::nullopt, BusSeconds(30));
        auto reply = proto::decode<simv1::ConnectResponse>(message.payload);
        EXPECT_TRUE(peer->applyAnswer(reply.answer_sdp()));
        peers[id] = std::move(peer);
        co_return reply;
    }

    asio::awaitable<void> stopTrickling() {
        trickling = false;
        peers.clear();
        asio::steady_timer pause(io, 50ms);
        co_await pause.async_wait(asio::use_awaitable);
    }

    static std::string tapAt(const std::string& id, double x, double y) {
        simv1::InputCommand command;
        command.set_connection_id(id);
        command.mutable_tap()->mutable_point()->set_x(x);
        command.mutable_tap()->mutable_point()->set_y(y);
        return command.SerializeAsString();
    }
    static std::string paste(const std::string& text) {
        simv1::InputCommand command;
        command.mutable_text()->set_value(text);
        return command.SerializeAsString();
    }
    std::string callsLog() const {
        std::ifstream log(tools.folder() / "calls.log");
        return std::string(std::istreambuf_iterator<char>(log), {});
    }
};

TEST_F(SimulatorWebRTCTest, StreamsTheScreenAt720WideAndTakesInputOverTheChannel) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const auto phonePeer = std::make_shared<tamzil::testing::SimulatorTestPhonePeer>();
        auto& peer = *phonePeer;
        const auto reply = co_await connect(phonePeer, "conn-1");
        EXPECT_EQ(reply.connection_id(), "conn-1");
        EXPECT_TRUE(reply.input_supported());
        EXPECT_EQ(reply.capture_method(), "simulatorkit-framebuffer-webrtc");
        EXPECT_EQ(reply.input_method(), "webrtc-data-channel");
        EXPECT_EQ(reply.warning(), "");
        EXPECT_NE(reply.answer_sdp().find("VP8/90000"), std::string::npos) << reply.answer_sdp();

        EXPECT_TRUE(co_await waitUntil([&] { return peer.frames() >= 3; })) << "no frames decoded";
        EXPECT_EQ(peer.frameSize(), (std::pair<int, int>{720, 1561}));
        EXPECT_FALSE(hostCandidates.empty());
        EXPECT_TRUE(printedLine(
            "[Simulator] video sender tuned: minBitrate=2000000 maxBitrate=8000000 maxFps=30 degradation=balanced"));

        // In order: a text message and bytes that are no command change nothing (the second is
        // reported), a tap for another connection is ignored, then a tap and a paste are carried out.
        const bool open = co_await waitUntil([&] { return peer.channelOpen(); });
        EXPECT_TRUE(open) << "the input channel did not open";
        if (!open) {
            co_await stopTrickling();
            co_return;
        }
        peer.sendText("tap");
        peer.sendBinary("\xff\xff\xff");
        peer.sendBinary(tapAt("conn-2", 0.9, 0.9));
        peer.sendBinary(tapAt("", 0.25, 0.5));
        peer.sendBinary(paste("héllo wörld"));
        // The fake writes the script's lines as it goes: the whole of it is waited for.
        const std::string pasted = "osascript|-e|" + SimulatorInputCommandQueue::pasteScript() + "\n";
        EXPECT_TRUE(co_await waitUntil([&] { return tools.input("pbcopy") == "héllo wörld" &&
                                                    callsLog().find(pasted) != std::string::npos; }));
        EXPECT_NE(callsLog().find(std::string("xcrun|simctl|pbcopy|") + webRtcUdid + "\n"), std::string::npos);
        EXPECT_EQ(SimulatorInputCommandQueue::pasteScript().size(), 142u);
        EXPECT_TRUE(co_await waitUntil([&] { return !client->presses().empty(); }));
        const auto presses = client->presses();
        EXPECT_EQ(presses.size(), 1u);
        if (!presses.empty()) {
            EXPECT_NEAR(presses[0].first, 295, 1);
            EXPECT_NEAR(presses[0].second, 1278, 1);
        }
        EXPECT_TRUE(printedLine("[Simulator] handleInput: failed to decode InputCommand bytes=3"));

        // A touch still down when the connection is disconnected is ended first.
        simv1::InputCommand touch;
        touch.mutable_touch()->set_phase(simv1::TouchEvent::PHASE_BEGAN);
        touch.mutable_touch()->mutable_point()->set_x(0.5);
        touch.mutable_touch()->mutable_point()->set_y(0.25);
        peer.sendBinary(touch.SerializeAsString());
        EXPECT_TRUE(co_await waitUntil([&] { return client->presses().size() == 2; }));
        const auto releasedBefore = client->releases().size();

        // disconnect closes it; a second connection is closed with every other at exit.
        simv1::DisconnectRequest disconnect;
        disconnect.set_connection_id("conn-1");
        const auto closed = co_await phoneClient(true).call(hostId, "simulator.disconnect",
                                                            disconnect.SerializeAsString(), std::nullopt, BusSeconds(30));
        EXPECT_TRUE(proto::decode<simv1::DisconnectResponse>(closed.payload).closed());
        EXPECT_TRUE(co_await waitUntil([&] { return client->releases().size() == releasedBefore + 1; }));
        if (client->releases().size() == releasedBefore + 1) {
            EXPECT_NEAR(client->releases().back().first, 590, 1);
            EXPECT_NEAR(client->releases().back().second, 639, 1);
        }
        co_await connect(std::make_shared<tamzil::testing::SimulatorTestPhonePeer>(), "conn-2");
        EXPECT_EQ(service->connections().size(), 1u);
        service->closeAllConnections();
        EXPECT_EQ(service->connections().size(), 0u);
        simv1::IceEvent late;
        late.set_connection_id("conn-2");
        late.set_candidate("candidate:1 1 UDP 1 127.0.0.1 9 typ host");
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.ice", late.SerializeAsString()),
                  "NOT_FOUND: simulator connection not found");

        // An offer that cannot be read is refused and nothing is registered.
        simv1::ConnectRequest unreadable;
        unreadable.set_udid(webRtcUdid);
        unreadable.set_connection_id("conn-3");
        unreadable.set_offer_sdp("not an offer");
        const auto refused = co_await outcome(phoneClient(true), "simulator.connect", unreadable.SerializeAsString());
        EXPECT_EQ(refused, "INTERNAL: the WebRTC offer could not be read");
        EXPECT_EQ(service->connections().size(), 0u);
        co_await stopTrickling();
    });
}

// A phone whose every candidate is unreachable: the host's checks fail, and the connection
// leaves the registry instead of waiting for a disconnect.
TEST_F(SimulatorWebRTCTest, AConnectionWhoseIceFailsLeavesTheRegistry) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        trickling = false;
        tamzil::testing::SimulatorTestPhonePeer peer;
        simv1::ConnectRequest request;
        request.set_udid(webRtcUdid);
        request.set_connection_id("conn-lost");
        request.set_offer_sdp(peer.createOffer());
        co_await phoneClient(true).call(hostId, "simulator.connect", request.SerializeAsString(), std::nullopt,
                                        BusSeconds(30));
        EXPECT_EQ(service->connections().size(), 1u);
        simv1::IceEvent nowhere;
        nowhere.set_connection_id("conn-lost");
        nowhere.set_candidate("candidate:1 1 UDP 2122252543 127.0.0.1 9 typ host");
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.ice", nowhere.SerializeAsString()), "ok");
        nowhere.set_candidate("");
        EXPECT_EQ(co_await outcome(phoneClient(true), "simulator.ice", nowhere.SerializeAsString()), "ok");
        EXPECT_TRUE(co_await waitUntil([&] { return service->connections().size() == 0; }));
    });
}

// A phone that opens more input channels than a connection adopts has the others closed.
TEST_F(SimulatorWebRTCTest, AConnectionAdoptsAtMostFourInputChannels) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const auto peer = std::make_shared<tamzil::testing::SimulatorTestPhonePeer>(false, 7);
        co_await connect(peer, "conn-many");
        const auto connection =
            std::dynamic_pointer_cast<NativeSimulatorWebRTCConnection>(service->connections().find("conn-many"));
        EXPECT_TRUE(connection);
        EXPECT_TRUE(co_await waitUntil([&] { return peer->closedChannels() == 3; }))
            << "closed: " << peer->closedChannels();
        if (connection) EXPECT_EQ(connection->inputChannelCount(), NativeSimulatorWebRTCConnection::maxInputChannels);
        co_await stopTrickling();
    });
}

// Without the device's framebuffer the screen comes from simctl's screenshots, scaled all the same.
TEST_F(SimulatorWebRTCTest, WithoutTheFramebufferScreenshotsAreStreamed) {
    ::unsetenv(platform::XSimulatorDisplay::displayVariable);
    tools.setScreenshot(393, 852);
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const auto peer = std::make_shared<tamzil::testing::SimulatorTestPhonePeer>();
        co_await connect(peer, "conn-shots");
        EXPECT_TRUE(co_await waitUntil([&] { return printedLine("[Simulator] capture: pushed frame #50 393x852 pngBytes=" +
                                                                std::to_string(std::filesystem::file_size(
                                                                    tools.folder() / "screenshot.png"))); },
                                        60s))
            << "fifty screenshots, each a run of the fake xcrun: slow on a loaded machine";
        EXPECT_TRUE(co_await waitUntil([&] { return peer->frames() >= 3; })) << "no frames decoded";
        EXPECT_EQ(peer->frameSize(), (std::pair<int, int>{720, 1561}));
        std::vector<std::string> captureLines;
        {
            std::lock_guard lock(mutex);
            for (const auto& line : output)
                if (line.find("capture") != std::string::npos && line.find("fps") == std::string::npos)
                    captureLines.push_back(line.substr(0, line.find(" pngBytes=")));
        }
        EXPECT_GE(captureLines.size(), 3u);
        if (captureLines.size() >= 3)
            EXPECT_EQ(std::vector<std::string>(captureLines.begin(), captureLines.begin() + 3),
                      tamzil::testing::simulatorTexts(std::string("[Simulator] framebuffer capture unavailable, falling back: device ") +
                                                          webRtcUdid + " not found",
                                                      "[Simulator] capture: pushed frame #1 393x852",
                                                      "[Simulator] capture: pushed frame #50 393x852"));
        co_await stopTrickling();
    });
}

// Runs the program with this case's standard output and error, so its lines stand in the
// case's output whatever ends the run (a failure, a crash, this case's own time limit): the wait
// status, or nullopt when it still ran at the deadline (it is killed then).
std::optional<int> webRtcRunShowingOutput(const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& environment,
                                          std::chrono::seconds deadline) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = args;
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = 0;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pollfd ended{descriptor, POLLIN, 0};
    const bool done = descriptor >= 0 && ::poll(&ended, 1, static_cast<int>(deadline.count() * 1000)) > 0;
    if (descriptor >= 0) ::close(descriptor);
    if (!done) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!done) return std::nullopt;
    return status;
}

// Runs the cases above again in a child of this program inside a network namespace with only
// `lo`, so ICE never leaves loopback. The child's lines go straight to this case's output.
TEST(SimulatorWebRTCNamespace, RunsTheWebRTCCasesOnLoopbackOnly) {
    if (std::getenv(webRtcInsideVariable)) GTEST_SKIP() << "already inside";
    const bool root = ::geteuid() == 0;
    if (std::system(root ? "unshare --net true 2>/dev/null" : "unshare --user --map-root-user --net true 2>/dev/null") != 0)
        GTEST_SKIP() << "this machine does not allow a network namespace of our own (root or user namespaces needed)";
    tamzil::testing::TemporaryDirectory folder;
    std::ofstream(folder.path() / "lsan.supp") << webRtcLeakSuppressions;
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const auto report = folder.path() / "cases.json";

    std::vector<std::string> args = {"/usr/bin/unshare"};
    if (!root) args.insert(args.end(), {"--user", "--map-root-user"});
    for (const char* arg : {"--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$1\" \"$2\""})
        args.emplace_back(arg);
    args.emplace_back(self);
    args.emplace_back("--gtest_filter=SimulatorWebRTCTest.*");
    args.emplace_back("--gtest_output=json:" + report.string());
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment[webRtcInsideVariable] = "1";
    environment["LSAN_OPTIONS"] = "suppressions=" + (folder.path() / "lsan.supp").string();
    const auto status = webRtcRunShowingOutput(args, environment, 150s);
    ASSERT_TRUE(status) << "the WebRTC cases still ran after 150 s (their output is above)";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the WebRTC cases' run ended with wait status " << *status << " (its output is above)";
    // Every case ran to its end and passed: none skipped.
    std::ifstream file(report);
    const auto cases = nlohmann::json::parse(file, nullptr, false);
    std::vector<std::string> passed;
    if (cases.is_object())
        for (const auto& suite : cases.value("testsuites", nlohmann::json::array()))
            for (const auto& test : suite.value("testsuite", nlohmann::json::array()))
                if (test.value("result", "") == "COMPLETED" && !test.contains("failures"))
                    passed.push_back(test.value("name", ""));
    EXPECT_EQ(passed.size(), 4u) << "passed: " << nlohmann::json(passed).dump() << " (the run's output is above)";
}

}  // namespace
}  // namespace tamzil::host::testing
