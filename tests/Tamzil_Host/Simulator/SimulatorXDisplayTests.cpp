// The Linux stand-in device on a real Xvfb: frames through MIT-SHM and XDamage from a changing window,
// taps through XTest reaching a client whose WM_CLASS is "Simulator", and what happens without a display.
#include "Platform/Simulator/XSimulatorDisplay.hpp"
#include "Tamzil_Host/Simulator/SimulatorFramebufferCapturer.hpp"
#include "Tamzil_Host/Simulator/SimulatorInputController.hpp"
#include "Tamzil_Host/Simulator/SimulatorScreenPlatform.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "Platform/Simulator/XMacroBegin.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

extern char** environ;

namespace tamzil::host {
namespace {

using namespace std::chrono_literals;

// Xvfb on a display number it picks itself, ended with the fixture.
class SimulatorXvfb {
public:
    SimulatorXvfb() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        const std::string fd = std::to_string(ready[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "400x800x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        ::close(ready[1]);
        std::string number;
        char c = 0;
        while (pid_ && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(ready[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~SimulatorXvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = 0;
    std::string name_;
};

// The device stand-in: a window of class "Simulator" over the whole screen whose colour changes
// every 40 ms, recording where its button presses land.
class SimulatorXClient {
public:
    explicit SimulatorXClient(const std::string& display) : thread_([this, display] { run(display); }) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!mapped_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    }
    ~SimulatorXClient() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::pair<int, int>> presses() {
        std::lock_guard lock(mutex_);
        return presses_;
    }
    bool mapped() const { return mapped_; }

private:
    void run(const std::string& name) {
        Display* display = XOpenDisplay(name.c_str());
        if (!display) return;
        const int screen = DefaultScreen(display);
        const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 400, 800, 0, 0, 0);
        XClassHint hint{const_cast<char*>("simulator"), const_cast<char*>("Simulator")};
        XSetClassHint(display, window, &hint);
        XStoreName(display, window, "iPhone 17 Pro");
        XSelectInput(display, window, ButtonPressMask | ExposureMask);
        XMapWindow(display, window);
        XSync(display, False);
        mapped_ = true;
        const GC gc = XCreateGC(display, window, 0, nullptr);
        unsigned long colour = 0x102030;
        while (!stop_) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == ButtonPress) {
                    std::lock_guard lock(mutex_);
                    presses_.emplace_back(event.xbutton.x, event.xbutton.y);
                }
            }
            colour = (colour + 0x203040) & 0xFFFFFF;
            XSetForeground(display, gc, colour);
            XFillRectangle(display, window, gc, 0, 0, 400, 800);
            XFlush(display);
            std::this_thread::sleep_for(40ms);
        }
        XFreeGC(display, gc);
        XCloseDisplay(display);
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> mapped_{false};
    std::mutex mutex_;
    std::vector<std::pair<int, int>> presses_;
    std::thread thread_;
};

class SimulatorXDisplayTest : public ::testing::Test {
protected:
    SimulatorXDisplayTest() {
        if (const char* old = std::getenv(platform::XSimulatorDisplay::displayVariable)) previous_ = old;
    }
    ~SimulatorXDisplayTest() override {
        if (previous_)
            ::setenv(platform::XSimulatorDisplay::displayVariable, previous_->c_str(), 1);
        else
            ::unsetenv(platform::XSimulatorDisplay::displayVariable);
    }

    std::shared_ptr<SimulatorFramebufferCapturer> capturer(tamzil::testing::IoThread& io) {
        SimulatorFramebufferCapturer::Options options;
        options.executor = io.executor();
        options.sources = SimulatorScreenPlatform::linuxDesktop().framebuffers;
        options.output = [this](const std::string& line) { record(line); };
        return SimulatorFramebufferCapturer::make(std::move(options));
    }
    std::unique_ptr<SimulatorInputController> controller(tamzil::testing::IoThread& io) {
        const auto platform = SimulatorScreenPlatform::linuxDesktop();
        return std::make_unique<SimulatorInputController>(
            "UDID-X", "iPhone 17 Pro", std::nullopt,
            SimulatorInputController::Dependencies{io.executor(), platform.hid, platform.pointer,
                                                   [this](const std::string& line) { record(line); }});
    }
    void record(const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }

    std::mutex mutex;
    std::vector<std::string> lines;

private:
    std::optional<std::string> previous_;
};

TEST_F(SimulatorXDisplayTest, FramesFollowTheChangingWindowAndTapsReachIt) {
    SimulatorXvfb xvfb;
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    ::setenv(platform::XSimulatorDisplay::displayVariable, xvfb.name().c_str(), 1);
    SimulatorXClient client(xvfb.name());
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
    const auto until = std::chrono::steady_clock::now() + 5s;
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
    const auto pressed = std::chrono::steady_clock::now() + 5s;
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

}  // namespace
}  // namespace tamzil::host

#include "Platform/Simulator/XMacroEnd.hpp"
