// A simulator display that stops answering (Xvfb under SIGSTOP) while the phone streams and
// touches: the host's bus answers meanwhile, and the touches reach the display in their order
// once it answers again.
#include "Platform/Simulator/XFramebufferSource.hpp"
#include "tests/support/Eventually.hpp"
#include "Platform/Simulator/XPointerBackend.hpp"
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Tamzil_Host/Simulator/SimulatorMjpegService.hpp"
#include "Tamzil_Host/Simulator/SimulatorService.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorBusTest.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorXFixture.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace tamzil::host::testing {
namespace {

constexpr const char* hungDisplayUdid = "11111111-AAAA-BBBB-CCCC-000000000001";
constexpr const char* hungDisplaySubject = "device.event.user-1.phone-1.sim.frames";
constexpr const char* hungDisplayNoWindow = "[Simulator] input: no Simulator window found for iPhone 17 Pro";
// Each call on the display waits this long before it gives up: far longer than the case keeps
// the display stopped, so a touch given up would show as lost.
constexpr std::chrono::seconds hungDisplayCallLimit{20};

// The family's printed lines.
struct HungDisplayLines {
    std::mutex mutex;
    std::vector<std::string> lines;

    bool has(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

std::string hungDisplayStartJson(const std::string& connectionId) {
    return std::string(R"({"udid":")") + hungDisplayUdid + R"(","connectionId":")" + connectionId + R"("})";
}

// The system family's ping as the host serves it.
asio::awaitable<bus::BusRpcReply> hungDisplayPing(std::string payload, bus::BusRequestContext, std::string) {
    const auto reply = NetworkHandlers::ping(proto::decode<v1::system::PingRequest>(payload));
    co_return bus::BusRpcReply{reply.SerializeAsString(), {}};
}

class SimulatorHungDisplayTest : public SimulatorBusTest {
protected:
    tamzil::testing::SimulatorXvfb xvfb{400, 800};
    std::unique_ptr<tamzil::testing::SimulatorXClient> client;
    std::shared_ptr<HungDisplayLines> printed = std::make_shared<HungDisplayLines>();
    BusMethodTable systemTable;
    std::shared_ptr<SimulatorService> service;
    std::optional<std::string> laterStartReply;
    // How often a capture start on a device thread has made a source to open the display with.
    std::shared_ptr<std::atomic<int>> captureStarts = std::make_shared<std::atomic<int>>(0);

    void SetUp() override {
        ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
        client = std::make_unique<tamzil::testing::SimulatorXClient>(xvfb.name(), 400, 800);
        ASSERT_TRUE(client->mapped());
        listBootedIPhone(hungDisplayUdid);
        SimulatorService::Dependencies d;
        d.executor = io.get_executor();
        d.output = [printed = printed](const std::string& line) {
            std::lock_guard lock(printed->mutex);
            printed->lines.push_back(line);
        };
        d.publishing = &publishing;
        d.platform = SimulatorScreenPlatform::linuxDesktop(deviceCalls.executor());
        const std::string display = xvfb.name();
        d.platform.framebuffers = [display, starts = captureStarts] {
            ++*starts;
            return std::make_unique<platform::XFramebufferSource>(display, hungDisplayCallLimit);
        };
        d.platform.pointer = std::make_shared<platform::XPointerBackend>(display, hungDisplayCallLimit);
        service = SimulatorService::make(std::move(d));
        systemTable["ping"] = hungDisplayPing;
    }
    void TearDown() override {
        // The display answers again first, so the device work still waiting on it ends at once.
        xvfb.resume();
        endDeviceWork();
        service.reset();
        client.reset();
    }

    asio::awaitable<std::string> mjpeg(std::string method, std::string json) {
        std::optional<bus::BusOutgoingHeaders> headers;
        if (method == "mjpeg_start")
            headers = bus::BusOutgoingHeaders{{std::string(bus::BusHeader::streamSubject), hungDisplaySubject}};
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
    static std::string startedJson(const std::string& connectionId) {
        return R"({"connectionId":")" + connectionId + R"(","started":true})";
    }
    // A touch down and up at the point, each answered before the next goes.
    asio::awaitable<void> tap(double x, double y) {
        for (const int phase : {1, 3}) {
            const std::string json = R"({"connectionId":"s1","touch":{"phase":)" + std::to_string(phase) +
                                     R"(,"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}}";
            EXPECT_EQ(co_await mjpeg("mjpeg_input", json), "");
        }
    }
    asio::awaitable<void> startInBackground(std::string connectionId) {
        std::string json = hungDisplayStartJson(connectionId);
        laterStartReply = co_await mjpeg("mjpeg_start", std::move(json));
    }
    asio::awaitable<std::string> ping(std::string nonce) {
        v1::system::PingRequest request;
        request.set_nonce(std::move(nonce));
        const auto reply = co_await phoneClient(false).call(hostId, "system.ping", request.SerializeAsString(),
                                                            std::nullopt, BusSeconds(30));
        co_return proto::decode<v1::system::PingResponse>(reply.payload).nonce();
    }
};

// While the display is stopped, two taps are accepted and a second stream asks to start; a
// ping is answered while they all still wait on the display (none has given up, and the
// start has no answer). Once the display runs again the taps land in their order and the
// stream starts.
TEST_F(SimulatorHungDisplayTest, APingIsAnsweredWhileTouchesWaitOnAStoppedDisplay) {
    run(
        [&]() -> asio::awaitable<void> {
            co_await bringUpFamily(*service, &systemTable);
            EXPECT_EQ(co_await mjpeg("mjpeg_start", hungDisplayStartJson("s1")), startedJson("s1"));
            // The first tap opens the pointer's connection to the display.
            co_await tap(0.5, 0.5);
            EXPECT_TRUE(co_await waitUntil([&] { return client->releases().size() == 1; }, 30s));
            const auto pressesBefore = client->presses();

            xvfb.pause();
            co_await tap(0.25, 0.25);
            co_await tap(0.75, 0.75);
            asio::co_spawn(io, startInBackground("s2"), asio::detached);
            EXPECT_EQ(co_await ping("while-stopped"), "while-stopped");
            EXPECT_FALSE(laterStartReply.has_value());
            EXPECT_FALSE(printed->has(hungDisplayNoWindow));

            xvfb.resume();
            EXPECT_TRUE(co_await waitUntil([&] { return client->releases().size() == 3; }, 30s));
            auto expected = pressesBefore;
            expected.emplace_back(100, 200);
            expected.emplace_back(300, 600);
            EXPECT_EQ(client->presses(), expected);
            EXPECT_TRUE(co_await waitUntil([&] { return laterStartReply.has_value(); }, 30s));
            EXPECT_EQ(laterStartReply.value_or(""), startedJson("s2"));
            EXPECT_FALSE(printed->has(hungDisplayNoWindow));
            co_await service->stopAllStreams();
        },
        120s);
}

// A stream is asked to stop while its capture start waits on a stopped display: the stop is
// answered while the display is still stopped, and once it runs again the start completes and
// the stream ends. The start took a first frame, which a stream left running sends at once;
// none goes out after the stop was answered.
TEST_F(SimulatorHungDisplayTest, AStopWhileTheStartWaitsOnAStoppedDisplayEndsTheStream) {
    run(
        [&]() -> asio::awaitable<void> {
            co_await bringUpFamily(*service, &systemTable);
            xvfb.pause();
            asio::co_spawn(io, startInBackground("s1"), asio::detached);
            EXPECT_TRUE(co_await waitUntil([&] { return *captureStarts >= 1; }, 30s));
            EXPECT_EQ(co_await mjpeg("mjpeg_stop", R"({"connectionId":"s1"})"), R"({"closed":true})");
            const auto sendsAtStop = publishing.streamSends().size();
            EXPECT_FALSE(laterStartReply.has_value());

            xvfb.resume();
            EXPECT_TRUE(co_await waitUntil([&] { return laterStartReply.has_value(); }, 30s));
            EXPECT_EQ(laterStartReply.value_or(""), std::string("CANCELLED: ") + SimulatorMjpegService::stoppedWhileStarting);
            EXPECT_TRUE(printed->has("[Simulator] mjpeg stop conn=s1"));
            EXPECT_EQ(service->mjpeg()->registry().size(), 0u);
            asio::steady_timer quiet(io, 1s);
            co_await quiet.async_wait(asio::use_awaitable);
            EXPECT_EQ(publishing.streamSends().size(), sendsAtStop);
            EXPECT_EQ(co_await mjpeg("mjpeg_stop", R"({"connectionId":"s1"})"), R"({"closed":false})");
        },
        120s);
}

// Everything the owner of a simulator family keeps (a case's fixture, the host), in the order
// the host keeps it: the device threads outlive the loop, whose handlers may hold their strands,
// and where the family prints outlives the loop that prints. Frames go nowhere but a count.
struct HungDisplayFamilyOwner {
    HungDisplayFamilyOwner(const std::string& display, std::chrono::milliseconds callLimit) {
        SimulatorService::Dependencies d;
        d.executor = io.get_executor();
        d.output = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
        d.publishing = &publishing;
        d.platform = SimulatorScreenPlatform::linuxDesktop(deviceCalls.executor());
        d.platform.framebuffers = [this, display, callLimit] {
            ++captureStarts;
            return std::make_unique<platform::XFramebufferSource>(display, callLimit);
        };
        service = SimulatorService::make(std::move(d));
    }
    // The owner's end: the device work first, then the loop where it stands, then the family.
    ~HungDisplayFamilyOwner() {
        deviceCalls.end();
        io.stop();
        loop.join();
        deviceCalls.dropUnrun();
        service.reset();
    }
    HungDisplayFamilyOwner(const HungDisplayFamilyOwner&) = delete;
    HungDisplayFamilyOwner& operator=(const HungDisplayFamilyOwner&) = delete;

    // Asks for a stream; its answer is not awaited.
    void startStream(const std::string& connectionId) {
        bus::BusRequestContext context;
        context.fromDevice = "phone-1";
        context.streamSubject = hungDisplaySubject;
        asio::co_spawn(
            io, service->routeMjpeg("mjpeg_start", hungDisplayStartJson(connectionId), std::move(context), "user-1"),
            asio::detached);
    }

    SimulatorDeviceCalls deviceCalls;
    std::mutex mutex;
    std::vector<std::string> lines;
    SimulatorLatePublishing publishing;
    // How often a capture start on a device thread has made a source to open the display with.
    std::atomic<int> captureStarts{0};
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread loop{[this] { io.run(); }};
    std::shared_ptr<SimulatorService> service;
};

bool hungDisplayWaitFor(const std::function<bool()>& condition) { return tamzil::testing::eventually(condition); }

// A family's owner ends while a stream's capture start waits on a stopped display: its end
// waits no longer than the display's call limit, and the work it leaves never runs. Once the
// display answers again (a client of the case's maps a window on it), a capture start that had
// outlived its owner would go on into the owner's freed parts at once, which the sanitizers
// report by the time the connect it abandoned has returned.
TEST(SimulatorFamilyOwnerTest, AnEndWhileACaptureStartWaitsOnAStoppedDisplayLeavesNoWorkBehind) {
    tamzil::testing::SimulatorFakeTools tools;
    tools.setListing(R"({"devices":{"com.apple.CoreSimulator.SimRuntime.iOS-26-0":[)" +
                     tamzil::testing::simctlDevice("iPhone 17 Pro", hungDisplayUdid, "Booted") + "]}}");
    tools.setEnumerate(hungDisplayUdid, "Default width: 400\nDefault height: 800\n");
    tamzil::testing::SimulatorXvfb xvfb(400, 800);
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    auto owner = std::make_unique<HungDisplayFamilyOwner>(xvfb.name(), platform::XConnection::callLimit);

    xvfb.pause();
    owner->startStream("ended");
    ASSERT_TRUE(hungDisplayWaitFor([&] { return owner->captureStarts >= 1; }));
    owner.reset();
    xvfb.resume();
    tamzil::testing::SimulatorXClient client(xvfb.name(), 400, 800);
    ASSERT_TRUE(client.mapped());
    // The abandoned connect has had its greeting and gone on with it.
    EXPECT_TRUE(hungDisplayWaitFor([] { return platform::XConnection::opensWaiting() == 0; }));
}

// An open abandoned at its limit on a stopped display still waits for the display's greeting,
// holding Xlib's process-wide lock. A later open still ends by its own limit while the display
// is stopped, on whichever thread asks (a device thread that must not stay behind its owner's end).
TEST(SimulatorStoppedDisplayOpenTest, AnOpenEndsByItsLimitWhileAnAbandonedOneStillWaits) {
    tamzil::testing::SimulatorXvfb xvfb(400, 800);
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    xvfb.pause();
    EXPECT_EQ(platform::XConnection::open(xvfb.name(), 200ms), nullptr);
    std::atomic<bool> laterEnded{false};
    std::thread later([&] {
        EXPECT_EQ(platform::XConnection::open(xvfb.name(), 200ms), nullptr);
        laterEnded = true;
    });
    const bool endedWhileStopped = hungDisplayWaitFor([&] { return laterEnded.load(); });
    xvfb.resume();
    later.join();
    EXPECT_TRUE(endedWhileStopped) << "the later open waited for the display to answer";
    // The display stays until the connects given up have returned: one cut inside Xlib's open would end the process.
    EXPECT_TRUE(hungDisplayWaitFor([] { return platform::XConnection::opensWaiting() == 0; }));
}

}  // namespace
}  // namespace tamzil::host::testing
