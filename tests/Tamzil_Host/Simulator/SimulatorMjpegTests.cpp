// The MJPEG stream over a real nats-server: guards before any tool runs, bare JPEG frames at the width
// and rate rules, replacement and stop by id, input to the device, stopping every stream.
#include "Tamzil_Host/Simulator/SimulatorMjpegService.hpp"
#include "Tamzil_Host/Simulator/SimulatorService.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorFakeTools.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorHeldWork.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorBusTest.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorTestBackends.hpp"

#include <turbojpeg.h>

namespace tamzil::host::testing {
namespace {

bus::BusOutgoingHeaders simulatorStreamHeaders(const std::string& subject) {
    bus::BusOutgoingHeaders headers;
    headers[std::string(bus::BusHeader::streamSubject)] = subject;
    return headers;
}

// The width and height in a JPEG file's header; 0 × 0 when it is not one.
std::pair<int, int> simulatorJpegSize(const std::string& jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colours = 0;
    if (tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &width, &height,
                            &subsampling, &colours) != 0)
        width = height = 0;
    tjDestroy(handle);
    return {width, height};
}

std::vector<std::string> simulatorEscapingSubjects() {
    return {"device.event.user-2.phone-1.frames", "device.event.user-1.*", "device.event.user-1.>", "rpc.user-1.x"};
}

// An input request and the messages it gives the device, "|"-joined.
std::vector<std::pair<std::string, std::string>> simulatorInputCases() {
    return {{R"({"connectionId":"a","touch":{"phase":1,"x":0.5,"y":0.97},"button":"home"})", "mouse 0.5,1.0 1 3"},
            {R"({"connectionId":"a","touch":{"phase":7,"x":0.5,"y":0.5}})", ""},
            {R"({"connectionId":"a","button":"Home"})", ""},
            {R"({"connectionId":"a","button":"lock"})", "button 1 1|button 1 2"},
            {R"({"connectionId":"a"})", ""}};
}

constexpr const char* mjpegUdid = "11111111-AAAA-BBBB-CCCC-000000000001";
constexpr const char* mjpegSubject = "device.event.user-1.phone-1.sim.frames";
constexpr const char* mjpegTabletSubject = "device.event.user-1.tablet.sim.frames";

std::string startRequest(const std::string& id) {
    return std::string(R"({"udid":")") + mjpegUdid + R"(","connectionId":")" + id + R"("})";
}
std::string startedReply(const std::string& id) { return R"({"connectionId":")" + id + R"(","started":true})"; }

class SimulatorMjpegTest : public SimulatorBusTest {
protected:
    std::shared_ptr<tamzil::testing::SimulatorTestScreen> screen = std::make_shared<tamzil::testing::SimulatorTestScreen>();
    std::shared_ptr<tamzil::testing::SimulatorInputRecord> record = std::make_shared<tamzil::testing::SimulatorInputRecord>();
    std::vector<std::string> frames;
    // Frames to encode wait here in the cases that hold them.
    tamzil::testing::SimulatorHeldWork heldEncodes;
    std::shared_ptr<SimulatorService> service;

    explicit SimulatorMjpegTest(bool holdEncodes = false) {
        listBootedIPhone(mjpegUdid);
        SimulatorService::Dependencies d;
        d.executor = io.get_executor();
        d.output = recordedOutput();
        d.publishing = &publishing;
        // A case that holds the status bar decides itself when it ends, never the override's limit.
        d.statusBarLimit = std::chrono::hours(1);
        d.platform.framebuffers = tamzil::testing::simulatorTestSources(screen);
        d.platform.hid = [this](const std::string&) {
            return std::make_unique<tamzil::testing::SimulatorRecordingHid>(record);
        };
        d.platform.pointer = std::make_shared<tamzil::testing::SimulatorRecordingPointer>(record);
        if (holdEncodes) d.mjpegEncoding = heldEncodes.executor();
        service = SimulatorService::make(std::move(d));
    }

    std::vector<std::string> printed() {
        std::lock_guard lock(mutex);
        return output;
    }
    std::size_t frameCount() {
        std::lock_guard lock(mutex);
        return frames.size();
    }

    asio::awaitable<void> bringUp() {
        co_await bringUpFamily(*service);
        asio::co_spawn(io, collect(phone->subscribe(mjpegSubject)), asio::detached);
        co_await phone->flush();
    }

    asio::awaitable<void> collect(bus::BusStream<bus::BusMessage> stream) {
        while (auto message = co_await stream.next()) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(message->payload));
        }
    }

    // The reply of a start, once it comes.
    asio::awaitable<void> startInto(std::string json, std::shared_ptr<std::optional<std::string>> reply) {
        std::string subject = mjpegSubject;
        *reply = co_await mjpeg("mjpeg_start", std::move(json), std::move(subject));
    }
    // Until the subject has had `more` frames sent past `from`, the screen drawing meanwhile; false after the deadline.
    asio::awaitable<bool> sendsGrow(const std::string& subject, std::size_t from, std::size_t more) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (publishing.streamSendsTo(subject) < from + more) {
            if (std::chrono::steady_clock::now() >= until) co_return false;
            screen->change();
            asio::steady_timer draw(io, 10ms);
            co_await draw.async_wait(asio::use_awaitable);
        }
        co_return true;
    }
    std::size_t toolCalls(const std::string& prefix) const {
        const auto calls = tools.calls();
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }

    asio::awaitable<std::string> mjpeg(std::string method, std::string json, std::optional<std::string> subject) {
        std::optional<bus::BusOutgoingHeaders> headers;
        if (subject) headers = simulatorStreamHeaders(*subject);
        std::string result;
        try {
            const auto reply = co_await phoneClient(true).call(hostId, "simulator." + method, std::move(json),
                                                               std::move(headers), BusSeconds(30));
            result = reply.payload;
        } catch (const bus::BusError& error) {
            result = std::string(bus::wireString(error.code())) + ": " + error.detail();
        }
        co_return result;
    }
};

TEST_F(SimulatorMjpegTest, StartRequestsAreCheckedBeforeAnyToolRuns) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const std::string good = std::string(R"({"udid":")") + mjpegUdid + R"(","connectionId":"c1"})";
        const std::string missing = co_await mjpeg("mjpeg_start", good, std::nullopt);
        std::string log;
        for (const auto& line : lines()) log += line + "\n";
        EXPECT_EQ(missing, "INVALID_ARGUMENT: X-Stream-Subject is required for mjpeg_start") << log;
        for (const std::string& subject : simulatorEscapingSubjects())
            EXPECT_EQ(co_await mjpeg("mjpeg_start", good, subject),
                      "INVALID_ARGUMENT: stream subject escapes the caller's device.event namespace")
                << subject;
        EXPECT_EQ(co_await mjpeg("mjpeg_start", "not json", std::string(mjpegSubject)),
                  "INVALID_ARGUMENT: invalid mjpeg request JSON: The data couldn’t be read because it isn’t in the correct format.");
        EXPECT_EQ(co_await mjpeg("mjpeg_start", R"({"connectionId":"c1"})", std::string(mjpegSubject)),
                  "INVALID_ARGUMENT: invalid mjpeg request JSON: The data couldn’t be read because it is missing.");
        EXPECT_EQ(co_await mjpeg("mjpeg_start", R"({"udid":" ","connectionId":"c1"})", std::string(mjpegSubject)),
                  "INVALID_ARGUMENT: simulator udid is required");
        EXPECT_EQ(co_await mjpeg("mjpeg_start", R"({"udid":"u","connectionId":""})", std::string(mjpegSubject)),
                  "INVALID_ARGUMENT: connection_id is required");
        EXPECT_TRUE(tools.calls().empty());
        EXPECT_EQ(co_await mjpeg("mjpeg_input", R"({"connectionId":"c9","button":"home"})", std::nullopt),
                  "NOT_FOUND: simulator mjpeg connection not found");
        EXPECT_EQ(co_await mjpeg("mjpeg_stop", R"({"connectionId":"c9"})", std::nullopt), R"({"closed":false})");
    });
}

TEST_F(SimulatorMjpegTest, FramesAreBareJpegsAtTheWidthAndRateRules) {
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const std::string start = std::string(R"({"udid":" )") + mjpegUdid + R"( ","connectionId":"c1"})";
        EXPECT_EQ(co_await mjpeg("mjpeg_start", start, std::string(mjpegSubject)), R"({"connectionId":"c1","started":true})");
        EXPECT_TRUE(co_await waitUntil([&] { return frameCount() >= 3; }));
        std::string first;
        {
            std::lock_guard lock(mutex);
            first = frames.front();
        }
        EXPECT_EQ(simulatorJpegSize(first), std::make_pair(430, 932));
        EXPECT_EQ(first.substr(0, 2), "\xFF\xD8");
        EXPECT_EQ(first.substr(first.size() - 2), "\xFF\xD9");
        // A small screen that draws every 5 ms changes far more often than the stream's 12 frames
        // a second: no two sends come closer than a twelfth of a second.
        screen->width = 118;
        screen->height = 256;
        const auto drawnFrom = publishing.streamSends().size();
        const auto drawing = std::chrono::steady_clock::now() + 30s;
        while (publishing.streamSends().size() < drawnFrom + 6 && std::chrono::steady_clock::now() < drawing) {
            screen->change();
            asio::steady_timer draw(io, 5ms);
            co_await draw.async_wait(asio::use_awaitable);
        }
        const auto sends = publishing.streamSends();
        EXPECT_GE(sends.size(), drawnFrom + 6);
        for (std::size_t i = drawnFrom + 1; i < sends.size(); ++i)
            EXPECT_GE(sends[i] - sends[i - 1], std::chrono::nanoseconds(1'000'000'000 / 12)) << "send " << i;
        const auto lines = printed();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            std::string("[Simulator] mjpeg start conn=c1 udid=") + mjpegUdid +
                                " fps=12.0 q=0.5 w=430.0 subject=" + mjpegSubject),
                  lines.end());
        // A second start under the same id replaces the first; out-of-range parameters are clamped.
        screen->width = 400;
        screen->height = 800;
        const std::string narrow = std::string(R"({"udid":")") + mjpegUdid +
                                   R"(","connectionId":"c1","maxFps":60,"quality":1,"maxWidth":100.0})";
        co_await mjpeg("mjpeg_start", narrow, std::string(mjpegSubject));
        EXPECT_TRUE(co_await waitUntil([&] {
            std::lock_guard lock(mutex);
            return simulatorJpegSize(frames.back()) == std::make_pair(160, 320);
        }));
        const auto all = printed();
        EXPECT_NE(std::find(all.begin(), all.end(), "[Simulator] mjpeg stop conn=c1"), all.end());
        EXPECT_NE(std::find(all.begin(), all.end(),
                            std::string("[Simulator] mjpeg start conn=c1 udid=") + mjpegUdid +
                                " fps=30.0 q=0.95 w=160.0 subject=" + mjpegSubject),
                  all.end());
        EXPECT_EQ(service->mjpeg()->registry().size(), 1u);
        EXPECT_EQ(co_await mjpeg("mjpeg_stop", R"({"connectionId":"c1"})", std::nullopt), R"({"closed":true})");
        EXPECT_EQ(co_await mjpeg("mjpeg_stop", R"({"connectionId":"c1"})", std::nullopt), R"({"closed":false})");
        // Counted where the frames are sent, once the stop has run: not even a frame that was
        // being encoded then goes.
        const auto stopped = publishing.streamSends().size();
        asio::steady_timer quiet(io, 300ms);
        co_await quiet.async_wait(asio::use_awaitable);
        EXPECT_EQ(publishing.streamSends().size(), stopped);
    });
    // The status bar was set before each start.
    const auto calls = tools.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.rfind("xcrun|simctl|status_bar|", 0) == 0; }),
              2);
}

TEST_F(SimulatorMjpegTest, InputReachesTheDeviceAndStopAllEndsEveryStream) {
    screen->width = 118;
    screen->height = 256;
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        for (const std::string& id : tamzil::testing::simulatorTexts("a", "b")) {
            const std::string start = std::string(R"({"udid":")") + mjpegUdid + R"(","connectionId":")" + id + R"("})";
            co_await mjpeg("mjpeg_start", start, std::string(mjpegSubject));
        }
        for (const auto& [json, expected] : simulatorInputCases()) {
            record->lines.clear();
            EXPECT_EQ(co_await mjpeg("mjpeg_input", json, std::nullopt), "");
            std::string seen;
            for (const auto& line : record->snapshot()) seen += (seen.empty() ? "" : "|") + line;
            EXPECT_EQ(seen, expected) << json;
        }
        // The touch left down on "a" ends when its stream stops.
        record->lines.clear();
        co_await service->stopAllStreams();
        EXPECT_EQ(record->snapshot(), tamzil::testing::simulatorTexts("mouse 0.5,1.0 2 3"));
        EXPECT_EQ(service->mjpeg()->registry().size(), 0u);
        const auto lines = printed();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Simulator] mjpeg stop conn=a"), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Simulator] mjpeg stop conn=b"), 1);
        EXPECT_EQ(co_await mjpeg("mjpeg_input", R"({"connectionId":"a","button":"home"})", std::nullopt),
                  "NOT_FOUND: simulator mjpeg connection not found");
    });
}

TEST_F(SimulatorMjpegTest, TheStreamsToADeviceNoLongerTrustedStopAndTheOthersRunOn) {
    screen->width = 118;
    screen->height = 256;
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const std::vector<std::pair<std::string, std::string>> streams = {{"to-phone", mjpegSubject},
                                                                          {"to-tablet", mjpegTabletSubject}};
        for (const auto& [id, subject] : streams)
            EXPECT_EQ(co_await mjpeg("mjpeg_start", startRequest(id), subject), startedReply(id));
        EXPECT_EQ(service->mjpeg()->registry().size(), 2u);
        EXPECT_TRUE(co_await sendsGrow(mjpegSubject, 0, 1));
        co_await service->closeConnectionsOf({"user-1", phoneId});
        // Counted once the revoke has run: no frame of the phone leaves from then on, while the
        // tablet's stream goes on sending.
        const auto toPhone = publishing.streamSendsTo(mjpegSubject);
        EXPECT_TRUE(co_await sendsGrow(mjpegTabletSubject, publishing.streamSendsTo(mjpegTabletSubject), 3));
        EXPECT_EQ(publishing.streamSendsTo(mjpegSubject), toPhone);
        EXPECT_FALSE(service->mjpeg()->registry().find("to-phone"));
        EXPECT_TRUE(service->mjpeg()->registry().find("to-tablet"));
        const auto lines = printed();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Simulator] mjpeg stop conn=to-phone"), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Simulator] mjpeg stop conn=to-tablet"), 0);
        co_await service->stopAllStreams();
    });
}

class SimulatorMjpegHeldEncodeTest : public SimulatorMjpegTest {
protected:
    SimulatorMjpegHeldEncodeTest() : SimulatorMjpegTest(true) {}
};

// A frame that was being encoded when its device's trust ended is not sent once its encode completes.
TEST_F(SimulatorMjpegHeldEncodeTest, AFrameEncodedAcrossTheEndOfItsDevicesTrustIsNotSent) {
    screen->width = 118;
    screen->height = 256;
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        EXPECT_EQ(co_await mjpeg("mjpeg_start", startRequest("to-phone"), mjpegSubject), startedReply("to-phone"));
        EXPECT_TRUE(co_await waitUntil([&] {
            screen->change();
            return heldEncodes.waiting() > 0;
        }));
        co_await service->closeConnectionsOf({"user-1", phoneId});
        heldEncodes.runAll();
        // The encode's return reached the family's strand before this stop does.
        co_await service->stopAllStreams();
        EXPECT_EQ(publishing.streamSendsTo(mjpegSubject), 0u);
        heldEncodes.runAll();
    });
}

// A start to a device whose trust ends while the start still sets the status bar ends there:
// it is answered as cancelled, kept nowhere, and sends the device nothing.
TEST_F(SimulatorMjpegTest, AStartToADeviceNoLongerTrustedEndsBeforeItStreams) {
    tools.holdStatusBar();
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        const auto started = std::make_shared<std::optional<std::string>>();
        asio::co_spawn(io, startInto(startRequest("to-phone"), started), asio::detached);
        EXPECT_TRUE(co_await waitUntil([&] { return toolCalls("xcrun|simctl|status_bar|") == 1; }));
        co_await service->closeConnectionsOf({"user-1", phoneId});
        tools.releaseStatusBar();
        EXPECT_TRUE(co_await waitUntil([&] { return started->has_value(); }));
        EXPECT_EQ(started->value_or(""), std::string("CANCELLED: ") + SimulatorMjpegService::stoppedWhileStarting);
        EXPECT_EQ(service->mjpeg()->registry().size(), 0u);
        EXPECT_EQ(service->mjpeg()->startsUnderWay(), 0u);
        EXPECT_TRUE(publishing.streamSends().empty());
        co_await service->stopAllStreams();
    });
}

// A stop, or the quit's stop of every stream, that comes while a start still sets the status
// bar reaches that start: the stop says it closed one, and the start ends without a stream,
// answered as cancelled, not as started.
TEST_F(SimulatorMjpegTest, AStopOrTheQuitDuringTheStatusBarEndsTheStart) {
    tools.holdStatusBar();
    run([&]() -> asio::awaitable<void> {
        co_await bringUp();
        std::size_t held = 0;
        for (const bool quit : {false, true}) {
            const std::string id = quit ? "at-quit" : "stopped";
            const std::string start = std::string(R"({"udid":")") + mjpegUdid + R"(","connectionId":")" + id + R"("})";
            const std::string stop = R"({"connectionId":")" + id + R"("})";
            // Shared with the start's task, which may outlive this case when it fails.
            const auto started = std::make_shared<std::optional<std::string>>();
            asio::co_spawn(io, startInto(start, started), asio::detached);
            ++held;
            EXPECT_TRUE(co_await waitUntil([&] { return toolCalls("xcrun|simctl|status_bar|") == held; })) << id;
            if (quit)
                co_await service->stopAllStreams();
            else
                EXPECT_EQ(co_await mjpeg("mjpeg_stop", stop, std::nullopt), R"({"closed":true})");
            EXPECT_FALSE(*started) << id << ": the start ended before its status bar was set";
            tools.releaseStatusBar();
            EXPECT_TRUE(co_await waitUntil([&] { return started->has_value(); })) << id;
            EXPECT_EQ(started->value_or(""), std::string("CANCELLED: ") + SimulatorMjpegService::stoppedWhileStarting) << id;
            EXPECT_EQ(service->mjpeg()->registry().size(), 0u) << id;
            EXPECT_EQ(service->mjpeg()->startsUnderWay(), 0u) << id;
            EXPECT_EQ(co_await mjpeg("mjpeg_stop", stop, std::nullopt), R"({"closed":false})");
        }
        // Neither went on to the device look-up or a capture: no stream ever ran.
        EXPECT_EQ(toolCalls("xcrun|simctl|list|"), 0u);
        EXPECT_TRUE(publishing.streamSends().empty());
        EXPECT_EQ(frameCount(), 0u);
        for (const auto& line : printed()) EXPECT_EQ(line.rfind("[Simulator] mjpeg start", 0), std::string::npos) << line;
    });
}

}  // namespace
}  // namespace tamzil::host::testing
