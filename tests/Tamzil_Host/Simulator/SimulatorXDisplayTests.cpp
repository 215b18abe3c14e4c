// The Linux stand-in device on a real Xvfb: frames through MIT-SHM and XDamage from a changing window,
// taps through XTest reaching a client whose WM_CLASS is "Simulator", and what happens without a display.
#include "Platform/Simulator/XPointerBackend.hpp"
#include "Platform/Simulator/XSimulatorDisplay.hpp"
#include "Tamzil_Host/Simulator/SimulatorFramebufferCapturer.hpp"
#include "Tamzil_Host/Simulator/SimulatorInputController.hpp"
#include "Tamzil_Host/Simulator/SimulatorScreenPlatform.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorXFixture.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

namespace tamzil::host {
namespace {

using namespace std::chrono_literals;

class SimulatorXDisplayTest : public ::testing::Test {
protected:
    SimulatorXDisplayTest() {
        if (const char* old = std::getenv(platform::XSimulatorDisplay::displayVariable)) previous_ = old;
        // As the host: Xlib writing to a display that went fails with EPIPE instead of ending the process.
        previousPipeSignal_ = ::signal(SIGPIPE, SIG_IGN);
    }
    ~SimulatorXDisplayTest() override {
        ::signal(SIGPIPE, previousPipeSignal_);
        if (previous_)
            ::setenv(platform::XSimulatorDisplay::displayVariable, previous_->c_str(), 1);
        else
            ::unsetenv(platform::XSimulatorDisplay::displayVariable);
    }

    std::shared_ptr<SimulatorFramebufferCapturer> capturer(tamzil::testing::IoThread& io) {
        SimulatorFramebufferCapturer::Options options;
        options.executor = io.executor();
        options.sources = SimulatorScreenPlatform::linuxDesktop(io.executor()).framebuffers;
        options.output = [this](const std::string& line) { record(line); };
        return SimulatorFramebufferCapturer::make(std::move(options));
    }
    std::unique_ptr<SimulatorInputController> controller(tamzil::testing::IoThread& io) {
        const auto platform = SimulatorScreenPlatform::linuxDesktop(io.executor());
        return std::make_unique<SimulatorInputController>(
            "UDID-X", "iPhone 17 Pro", std::nullopt,
            SimulatorInputController::Dependencies{io.executor(), platform.hid, platform.pointer,
                                                   [this](const std::string& line) { record(line); }});
    }
    void record(const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    bool sawLine(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool waitForLine(const std::string& line, std::chrono::milliseconds deadline = 30s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!sawLine(line) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return sawLine(line);
    }
    static void touch(tamzil::testing::IoThread& io, SimulatorInputController& input, v1::simulator::TouchEvent::Phase phase) {
        v1::simulator::TouchEvent event;
        event.set_phase(phase);
        event.mutable_point()->set_x(0.5);
        event.mutable_point()->set_y(0.5);
        boost::asio::post(io.executor(), boost::asio::use_future([&] { input.touch(event); })).get();
    }
    // Touches until the client has seen `count` presses; a display back from a break is asked again a second later.
    static bool touchUntilPressed(tamzil::testing::IoThread& io, SimulatorInputController& input,
                                  tamzil::testing::SimulatorXClient& client, std::size_t count = 1) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (client.presses().size() < count && std::chrono::steady_clock::now() < until) {
            touch(io, input, v1::simulator::TouchEvent::PHASE_BEGAN);
            touch(io, input, v1::simulator::TouchEvent::PHASE_ENDED);
            std::this_thread::sleep_for(50ms);
        }
        return client.presses().size() >= count;
    }

    std::mutex mutex;
    std::vector<std::string> lines;

private:
    std::optional<std::string> previous_;
    sighandler_t previousPipeSignal_ = SIG_DFL;
};

TEST_F(SimulatorXDisplayTest, FramesFollowTheChangingWindowAndTapsReachIt) {
    tamzil::testing::SimulatorXvfb xvfb(400, 800);
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    ::setenv(platform::XSimulatorDisplay::displayVariable, xvfb.name().c_str(), 1);
    tamzil::testing::SimulatorXClient client(xvfb.name(), 400, 800);
    ASSERT_TRUE(client.mapped());

    tamzil::testing::IoThread io;
    auto capture = capturer(io);
    std::mutex framesMutex;
    std::set<std::uint32_t> colours;
    std::atomic<int> frames{0};
    capture->start("UDID-X", [&](std::shared_ptr<const platform::SimulatorPixelBuffer> frame, std::int64_t) {
        EXPECT_EQ(frame->width, 400);
        EXPECT_EQ(frame->height, 800);
        const auto* pixel = frame->bgra.data() + (400 * 100 + 100) * 4;
        std::lock_guard lock(framesMutex);
        colours.insert(static_cast<std::uint32_t>(pixel[0] | pixel[1] << 8 | pixel[2] << 16));
        ++frames;
    });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(framesMutex);
            if (colours.size() >= 3) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    capture->stop();
    {
        std::lock_guard lock(framesMutex);
        EXPECT_GE(colours.size(), 3u);
    }

    auto input = controller(io);
    v1::simulator::Tap tap;
    tap.mutable_point()->set_x(0.25);
    tap.mutable_point()->set_y(0.5);
    boost::asio::post(io.executor(), boost::asio::use_future([&] { input->tap(tap); })).get();
    const auto pressed = std::chrono::steady_clock::now() + 30s;
    while (client.presses().empty() && std::chrono::steady_clock::now() < pressed) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client.presses(), (std::vector<std::pair<int, int>>{{100, 400}}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines.front(), "[Simulator] framebuffer capture: first frame 400x800 (zero-copy)");
    io.settle();
}

TEST_F(SimulatorXDisplayTest, WithoutADisplayCaptureFindsNoDeviceAndTouchesNoWindow) {
    ::unsetenv(platform::XSimulatorDisplay::displayVariable);
    tamzil::testing::IoThread io;
    auto capture = capturer(io);
    try {
        capture->start("UDID-X", nullptr);
        ADD_FAILURE() << "capture started without a display";
    } catch (const platform::SimulatorCaptureError& error) {
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(std::string(error.what()), "device UDID-X not found");
    }
    capture->stop();
    auto input = controller(io);
    v1::simulator::TouchEvent touch;
    touch.set_phase(v1::simulator::TouchEvent::PHASE_BEGAN);
    input->touch(touch);
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines, (std::vector<std::string>{"[Simulator] input: using CGEvent fallback (HID unavailable)",
                                              "[Simulator] input: no Simulator window found for iPhone 17 Pro"}));
}

// The display stops under a running capture and between touches: the capture ends with its
// line, touches find no window, the process goes on, and a display started again is used.
TEST_F(SimulatorXDisplayTest, ADisplayThatGoesAwayEndsTheCaptureAndALaterTouchUsesTheNewOne) {
    auto xvfb = std::make_unique<tamzil::testing::SimulatorXvfb>(400, 800);
    ASSERT_FALSE(xvfb->name().empty()) << "Xvfb did not start";
    ::setenv(platform::XSimulatorDisplay::displayVariable, xvfb->name().c_str(), 1);
    auto client = std::make_unique<tamzil::testing::SimulatorXClient>(xvfb->name(), 400, 800);
    ASSERT_TRUE(client->mapped());

    tamzil::testing::IoThread io;
    auto capture = capturer(io);
    std::atomic<int> frames{0};
    capture->start("UDID-X", [&](std::shared_ptr<const platform::SimulatorPixelBuffer>, std::int64_t) { ++frames; });
    auto input = controller(io);
    ASSERT_TRUE(touchUntilPressed(io, *input, *client));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (frames < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_GE(frames, 3);

    client.reset();
    xvfb->stop();
    EXPECT_TRUE(waitForLine("[Simulator] framebuffer capture ended: display connection lost"));
    touch(io, *input, v1::simulator::TouchEvent::PHASE_BEGAN);
    EXPECT_TRUE(sawLine("[Simulator] input: no Simulator window found for iPhone 17 Pro"));
    const int framesAfterEnd = frames;

    // The display comes back under a number of its own (another group's Xvfb may hold the old
    // one by now); the setting names it, as it would name a display the host was moved to.
    xvfb = std::make_unique<tamzil::testing::SimulatorXvfb>(400, 800);
    ASSERT_FALSE(xvfb->name().empty()) << "Xvfb did not start again";
    ::setenv(platform::XSimulatorDisplay::displayVariable, xvfb->name().c_str(), 1);
    client = std::make_unique<tamzil::testing::SimulatorXClient>(xvfb->name(), 400, 800);
    ASSERT_TRUE(client->mapped());
    EXPECT_TRUE(touchUntilPressed(io, *input, *client));
    EXPECT_EQ(frames, framesAfterEnd);
    capture->start("UDID-X", [&](std::shared_ptr<const platform::SimulatorPixelBuffer>, std::int64_t) { ++frames; });
    const auto restarted = std::chrono::steady_clock::now() + 30s;
    while (frames < framesAfterEnd + 2 && std::chrono::steady_clock::now() < restarted) std::this_thread::sleep_for(10ms);
    EXPECT_GE(frames, framesAfterEnd + 2);
    capture->stop();
    client.reset();
    io.settle();
}

// A display that stops answering holds a touch no longer than the call limit, and answers again after.
TEST_F(SimulatorXDisplayTest, AHungDisplayHoldsATouchOnlyUntilTheCallLimit) {
    tamzil::testing::SimulatorXvfb xvfb(400, 800);
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    ::setenv(platform::XSimulatorDisplay::displayVariable, xvfb.name().c_str(), 1);
    auto client = std::make_unique<tamzil::testing::SimulatorXClient>(xvfb.name(), 400, 800);
    ASSERT_TRUE(client->mapped());
    tamzil::testing::IoThread io;
    auto input = controller(io);
    ASSERT_TRUE(touchUntilPressed(io, *input, *client));

    xvfb.pause();
    const auto began = std::chrono::steady_clock::now();
    touch(io, *input, v1::simulator::TouchEvent::PHASE_BEGAN);
    const auto took = std::chrono::steady_clock::now() - began;
    xvfb.resume();
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(took, platform::XConnection::callLimit + 10s);
    EXPECT_TRUE(sawLine("[Simulator] input: no Simulator window found for iPhone 17 Pro"));
    EXPECT_TRUE(touchUntilPressed(io, *input, *client, 2));
    client.reset();
    io.settle();
}

// The pointer backend, with the test acting between its listing of the windows and their reading.
class XPointerBackendActingAfterListing final : public platform::XPointerBackend {
public:
    XPointerBackendActingAfterListing(std::string displayName, std::function<void()> act)
        : XPointerBackend(std::optional<std::string>(std::move(displayName))), act_(std::move(act)) {}

private:
    void afterListing() override { act_(); }

    std::function<void()> act_;
};

// A window that closes between the listing and the reading of its attributes is left out.
TEST_F(SimulatorXDisplayTest, AWindowClosingBetweenTheListingAndItsLookupIsLeftOut) {
    tamzil::testing::SimulatorXvfb xvfb(400, 800);
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    tamzil::testing::SimulatorXClient client(xvfb.name(), 400, 800);
    ASSERT_TRUE(client.mapped());
    tamzil::testing::SimulatorXWindow closing(xvfb.name(), 100, 100);
    ASSERT_TRUE(closing.mapped());

    XPointerBackendActingAfterListing pointer(xvfb.name(), [&] { closing.destroy(); });
    const auto windows = pointer.windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows.front().ownerName, "Simulator");
    EXPECT_EQ(windows.front().bounds.width, 400);
}

// X calls may wait up to their limit: a platform without threads of its own for them is refused,
// never left to run them on the owner's strand.
TEST(SimulatorScreenPlatformTest, TheXDisplayNeedsAnExecutorForItsCalls) {
    EXPECT_THROW(SimulatorScreenPlatform::linuxDesktop({}), std::invalid_argument);
    tamzil::testing::IoThread io;
    const auto platform = SimulatorScreenPlatform::linuxDesktop(io.executor());
    EXPECT_TRUE(platform.deviceCalls);
    EXPECT_TRUE(platform.pointerCalls);
}

}  // namespace
}  // namespace tamzil::host

