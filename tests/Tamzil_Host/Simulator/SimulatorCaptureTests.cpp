// The capturer's timing on a test clock: first frame, keep-alive repeats, change-driven frames, re-wiring, rate lines.
#include "Tamzil_Host/Simulator/SimulatorFramebufferCapturer.hpp"
#include "tests/support/Eventually.hpp"
#include "Tamzil_Host/Simulator/SimulatorListing.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorTestBackends.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <thread>

namespace tamzil::host {
namespace {

using namespace std::chrono_literals;

class SimulatorCaptureTest : public ::testing::Test {
protected:
    tamzil::testing::IoThread io;
    std::shared_ptr<tamzil::testing::SimulatorTestScreen> screen = std::make_shared<tamzil::testing::SimulatorTestScreen>();
    std::int64_t nowNs = 5'000'000'000;
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::int64_t> frameTimes;
    std::shared_ptr<SimulatorFramebufferCapturer> capturer;

    SimulatorCaptureTest() {
        // Small frames: the timing does not depend on their size.
        screen->width = 118;
        screen->height = 256;
        SimulatorFramebufferCapturer::Options options;
        options.executor = io.executor();
        options.sources = tamzil::testing::simulatorTestSources(screen);
        options.output = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
        options.clock = [this] { return nowNs; };
        options.idleTimer = false;
        capturer = SimulatorFramebufferCapturer::make(std::move(options));
    }
    ~SimulatorCaptureTest() override { capturer->stop(); }

    void start() {
        capturer->start(screen->bootedUdid, [this](std::shared_ptr<const platform::SimulatorPixelBuffer>, std::int64_t at) {
            frameTimes.push_back(at);
        });
    }
    void advance(std::chrono::milliseconds by) { nowNs += std::chrono::nanoseconds(by).count(); }
    // Ticks every 33 ms for the length and counts the frames they made.
    std::size_t tickFor(std::chrono::milliseconds length) {
        const auto before = frameTimes.size();
        for (auto passed = 0ms; passed < length; passed += 33ms) {
            advance(33ms);
            capturer->idleTick();
        }
        return frameTimes.size() - before;
    }
};

TEST_F(SimulatorCaptureTest, StartFailsWithTheCapturersCodes) {
    for (const auto& [udid, booted, code, message] :
         std::vector<std::tuple<std::string, bool, int, std::string>>{
             {"11111111-aaaa-bbbb-cccc-000000000001", true, 1, "device 11111111-aaaa-bbbb-cccc-000000000001 not found"},
             {screen->bootedUdid, false, 2, "device not booted"}}) {
        screen->booted = booted;
        try {
            capturer->start(udid, nullptr);
            ADD_FAILURE() << "start passed";
        } catch (const platform::SimulatorCaptureError& error) {
            EXPECT_EQ(error.code(), code);
            EXPECT_EQ(std::string(error.what()), message);
        }
        capturer->stop();
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(SimulatorCaptureTest, AnUnchangedScreenRepeatsFastForTwoSecondsThenSlowly) {
    start();
    ASSERT_EQ(frameTimes.size(), 1u);
    EXPECT_EQ(lines, (std::vector<std::string>{"[Simulator] framebuffer capture: first frame 118x256 (zero-copy)",
                                               "[Simulator] framebuffer capture: registered (event-driven, zero-copy)"}));
    // A callback for an unchanged surface within 32 ms gives nothing.
    advance(20ms);
    capturer->captureFrame();
    EXPECT_EQ(frameTimes.size(), 1u);
    // Each 33 ms tick finds the frame more than 32 ms old during the first two seconds.
    advance(13ms);
    EXPECT_EQ(tickFor(1900ms), 58u);
    // Later the repeats come once the frame is more than 199 ms old: on every seventh tick.
    tickFor(200ms);
    const auto slow = tickFor(33ms * 70);
    EXPECT_EQ(slow, 10u);
    const auto n = frameTimes.size();
    EXPECT_EQ(frameTimes[n - 1] - frameTimes[n - 2], 231'000'000);
}

TEST_F(SimulatorCaptureTest, ChangesGiveAFrameEachAndTheRateLineHasOneDecimal) {
    start();
    for (int i = 0; i < 61; ++i) {
        advance(33ms);
        ++screen->seed;
        capturer->captureFrame();
    }
    EXPECT_EQ(frameTimes.size(), 62u);
    std::vector<std::string> rates;
    for (const auto& line : lines)
        if (line.rfind("[Simulator] framebuffer fps: ", 0) == 0) rates.push_back(line);
    // 62 frames in the 2,013 ms from the first frame to the one that closes the window.
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0], "[Simulator] framebuffer fps: 30.8 (118x256)");
}

// A session with a display runs under the user's locale; a German one writes and reads a decimal comma.
TEST_F(SimulatorCaptureTest, NumbersKeepTheirPointUnderALocaleWithADecimalComma) {
    tamzil::testing::TemporaryDirectory locales;
    const std::string make = "localedef -i de_DE -f ISO-8859-1 '" + (locales.path() / "de_DE.ISO-8859-1").string() +
                             "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "localedef cannot make a German locale here";
    ::setenv("LOCPATH", locales.path().c_str(), 1);
    const bool german = std::setlocale(LC_NUMERIC, "de_DE.ISO-8859-1") != nullptr;
    const auto facts = SimulatorListing::parseScreenFacts("Preferred UI Scale: 2.5\nPreferred UI Scale: 1.5\n");
    start();
    for (int i = 0; i < 61; ++i) {
        advance(33ms);
        ++screen->seed;
        capturer->captureFrame();
    }
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    ASSERT_TRUE(german);
    EXPECT_EQ(facts.scale, 2.5);
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines.back(), "[Simulator] framebuffer fps: 30.8 (118x256)");
}

TEST_F(SimulatorCaptureTest, WithoutAFrameTheTimerRewiresAtMostOnceASecond) {
    screen->width = 0;
    start();
    EXPECT_TRUE(frameTimes.empty());
    EXPECT_EQ(screen->wires, 1);
    capturer->idleTick();  // records the time only
    advance(999ms);
    capturer->idleTick();
    EXPECT_EQ(screen->wires, 1);
    advance(1ms);
    capturer->idleTick();
    EXPECT_EQ(screen->wires, 2);
    screen->width = 118;
    advance(500ms);
    capturer->idleTick();
    EXPECT_EQ(screen->wires, 2);
    advance(501ms);
    capturer->idleTick();
    EXPECT_EQ(screen->wires, 3);
    EXPECT_EQ(frameTimes.size(), 1u);
    // stop twice, then a fresh start wires from scratch and prints its first frame again.
    capturer->stop();
    capturer->stop();
    start();
    EXPECT_EQ(screen->wires, 4);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Simulator] framebuffer capture: first frame 118x256 (zero-copy)"), 2);
}

TEST(SimulatorCaptureTimerTest, TheRealTimerRepeatsAndCallbacksQueueFrames) {
    tamzil::testing::IoThread io;
    auto screen = std::make_shared<tamzil::testing::SimulatorTestScreen>();
    SimulatorFramebufferCapturer::Options options;
    options.executor = io.executor();
    options.sources = tamzil::testing::simulatorTestSources(screen);
    options.output = [](const std::string&) {};
    auto capturer = SimulatorFramebufferCapturer::make(std::move(options));
    std::atomic<int> frames{0};
    capturer->start(screen->bootedUdid, [&](auto, std::int64_t) { ++frames; });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (frames < 10 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_GE(frames.load(), 10);
    capturer->stop();
    const int stopped = frames;
    screen->change();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(frames.load(), stopped);
}

boost::asio::awaitable<void> captureLoopTurn() { co_return; }

// A screen that keeps drawing: its callbacks coalesce into one pending capture, which waits
// for the stream's interval of 100 ms on the capturer's clock (the case's), then comes at once.
TEST(SimulatorCaptureTimerTest, CapturesFollowTheStreamsRateNotTheDrawingRate) {
    tamzil::testing::IoThread io;
    auto screen = std::make_shared<tamzil::testing::SimulatorTestScreen>();
    screen->width = 118;
    screen->height = 256;
    std::atomic<std::int64_t> nowNs{5'000'000'000};
    SimulatorFramebufferCapturer::Options options;
    options.executor = io.executor();
    options.sources = tamzil::testing::simulatorTestSources(screen);
    options.output = [](const std::string&) {};
    options.clock = [&nowNs] { return nowNs.load(); };
    options.idleTimer = false;
    options.minInterval = 100ms;
    auto capturer = SimulatorFramebufferCapturer::make(std::move(options));
    std::atomic<int> frames{0};
    capturer->start(screen->bootedUdid, [&](auto, std::int64_t) { ++frames; });
    ASSERT_EQ(frames, 1);
    // The capture queue is a strand of the case's one loop thread: once a turn of that loop has run,
    // whatever the callbacks queued before it has been handled.
    const auto handled = [&io] { io.run(captureLoopTurn()); };
    for (int interval = 1; interval <= 3; ++interval) {
        // Each change handled before the next, as a screen drawing faster than the stream's rate.
        for (int change = 0; change < 25; ++change) {
            screen->change();
            handled();
        }
        EXPECT_EQ(frames, interval) << "captured before the interval ended";
        nowNs += std::chrono::nanoseconds(100ms).count();
        EXPECT_TRUE(tamzil::testing::eventually([&] { return frames >= interval + 1; }));
        EXPECT_EQ(frames, interval + 1) << "the pending change was not captured once the interval ended";
    }
    capturer->stop();
    io.settle();
}

}  // namespace
}  // namespace tamzil::host
