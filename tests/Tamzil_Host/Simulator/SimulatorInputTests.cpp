// The input controller's rules over recording backends: edge codes, clamping, the pointer fallback's
// window and states, buttons with and without HID, the timed sequences and the appearance switch.
#include "Tamzil_Host/Simulator/SimulatorInputCommandQueue.hpp"
#include "Tamzil_Host/Simulator/SimulatorInputController.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorFakeTools.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorTestBackends.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamzil::host {
namespace {

using namespace std::chrono_literals;
namespace simv1 = v1::simulator;
using tamzil::testing::SimulatorInputRecord;

simv1::TouchEvent simulatorTouch(simv1::TouchEvent::Phase phase, double x, double y) {
    simv1::TouchEvent event;
    event.set_phase(phase);
    event.mutable_point()->set_x(x);
    event.mutable_point()->set_y(y);
    return event;
}

class SimulatorInputTest : public ::testing::Test {
protected:
    tamzil::testing::IoThread io;
    std::shared_ptr<SimulatorInputRecord> record = std::make_shared<SimulatorInputRecord>();
    std::shared_ptr<tamzil::testing::SimulatorRecordingPointer> pointer =
        std::make_shared<tamzil::testing::SimulatorRecordingPointer>(record);
    std::mutex mutex;
    std::vector<std::string> lines;

    ~SimulatorInputTest() override { io.settle(); }

    std::unique_ptr<SimulatorInputController> controller(bool withHid, std::string name = "iPhone 17 Pro",
                                                         std::optional<SimulatorDeviceScreen> screen = SimulatorDeviceScreen{1179, 2556}) {
        SimulatorInputController::Dependencies d;
        d.executor = io.executor();
        if (withHid)
            d.hid = [this](const std::string&) { return std::make_unique<tamzil::testing::SimulatorRecordingHid>(record); };
        else
            d.hid = [](const std::string&) { return nullptr; };
        d.pointer = pointer;
        d.output = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
        return std::make_unique<SimulatorInputController>("UDID-1", std::move(name), screen, std::move(d));
    }
    std::vector<std::string> printed() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST_F(SimulatorInputTest, HidTouchesCarryTheBottomEdgeCodeAndClampedPoints) {
    auto input = controller(true);
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_BEGAN, 0.5, 0.96));
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_MOVED, 0.5, 0.5));
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_UNSPECIFIED, 0.5, 0.5));
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_ENDED, -0.2, 1.7));
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_BEGAN, 0.5, 0.95));
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_CANCELLED, 0.5, 0.95));
    simv1::Tap tap;
    tap.mutable_point()->set_x(2);
    input->tap(tap);
    EXPECT_EQ(record->snapshot(), (std::vector<std::string>{"mouse 0.5,1.0 1 3", "mouse 0.5,0.5 1 3", "mouse 0.0,1.0 2 3",
                                                           "mouse 0.5,0.9 1 0", "mouse 0.5,0.9 2 0", "mouse 1.0,0.0 1 0",
                                                           "mouse 1.0,0.0 2 0"}));
    EXPECT_TRUE(printed().empty());
    // A touch left down when the owner stops is ended.
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_BEGAN, 0.25, 0.99));
    input->releaseActiveTouch();
    input->releaseActiveTouch();
    const auto all = record->snapshot();
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{"mouse 0.2,1.0 1 3", "mouse 0.2,1.0 2 3"}));
}

TEST_F(SimulatorInputTest, PointerFallbackFindsTheDeviceWindowAndItsScreen) {
    pointer->shownWindows = {{"Finder", "iPhone 17 Pro", {0, 0, 100, 100}},
                             {"Simulator", "iPad Air", {500, 0, 300, 300}},
                             {"Simulator", "iPhone 17 Pro – iOS 26.0", {1000, 100, 430, 1000}}};
    auto input = controller(false);
    EXPECT_EQ(printed(), (std::vector<std::string>{"[Simulator] input: using CGEvent fallback (HID unavailable)"}));
    // Moves and ends without a began post nothing.
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_MOVED, 0.5, 0.5));
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_ENDED, 0.5, 0.5));
    EXPECT_TRUE(record->snapshot().empty());
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_BEGAN, 0, 0));
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_MOVED, 1, 1));
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_ENDED, 1, 1));
    input->touch(simulatorTouch(simv1::TouchEvent::PHASE_MOVED, 1, 1));
    // The screen of a 1179 × 2556 device in a 430 × 1000 window: 430 × 932.2 at the window's bottom.
    EXPECT_EQ(record->snapshot(), (std::vector<std::string>{"activate", "pointer 1 1000.0,167.8", "pointer 6 1430.0,1100.0",
                                                           "pointer 2 1430.0,1100.0"}));
    const auto rect = SimulatorInputController::screenRectInWindow({0, 0, 430, 1000}, SimulatorDeviceScreen{1179, 2556});
    EXPECT_NEAR(rect.height, 932.2, 0.05);
    EXPECT_NEAR(rect.y, 67.8, 0.05);
    const auto whole = SimulatorInputController::screenRectInWindow({0, 0, 430, 900}, SimulatorDeviceScreen{1179, 2556});
    EXPECT_EQ(whole.height, 900);

    // With no window titled with the name, the first Simulator window is used.
    auto other = controller(false, "iPhone SE", std::nullopt);
    record->lines.clear();
    simv1::Tap tap;
    other->tap(tap);
    EXPECT_EQ(record->snapshot(), (std::vector<std::string>{"activate", "pointer 1 500.0,0.0", "pointer 2 500.0,0.0"}));
    pointer->shownWindows.clear();
    other->touch(simulatorTouch(simv1::TouchEvent::PHASE_BEGAN, 0, 0));
    EXPECT_EQ(printed().back(), "[Simulator] input: no Simulator window found for iPhone SE");
}

// A point that is no number never reaches a backend (it would land at the display's left edge);
// infinities clamp to the screen's edges, and a touch a NaN end refuses is ended where it was.
TEST_F(SimulatorInputTest, NotANumberIsRefusedAndInfinitiesClamp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    pointer->shownWindows = {{"Simulator", "iPhone 17 Pro", {1000, 0, 400, 800}}};
    for (const bool withHid : {false, true}) {
        SCOPED_TRACE(withHid ? "hid" : "pointer");
        auto input = controller(withHid, "iPhone 17 Pro", std::nullopt);
        record->lines.clear();
        simv1::Tap tap;
        tap.mutable_point()->set_x(nan);
        input->tap(tap);
        input->touch(simulatorTouch(simv1::TouchEvent::PHASE_BEGAN, 0.5, nan));
        EXPECT_TRUE(record->snapshot().empty());
        input->touch(simulatorTouch(simv1::TouchEvent::PHASE_BEGAN, inf, -inf));
        input->touch(simulatorTouch(simv1::TouchEvent::PHASE_MOVED, nan, 0.5));
        input->touch(simulatorTouch(simv1::TouchEvent::PHASE_ENDED, nan, nan));
        if (withHid)
            EXPECT_EQ(record->snapshot(), (std::vector<std::string>{"mouse 1.0,0.0 1 0", "mouse 1.0,0.0 2 0"}));
        else
            EXPECT_EQ(record->snapshot(),
                      (std::vector<std::string>{"activate", "pointer 1 1400.0,0.0", "pointer 2 1400.0,0.0"}));
    }
}

// Commands that come while a paste is awaited wait in a queue of bounded count and bytes.
TEST_F(SimulatorInputTest, TheInputQueueKeepsABoundedBacklog) {
    auto queue = std::make_shared<SimulatorInputCommandQueue>(
        boost::asio::make_strand(io.executor()), "CONN-1", "UDID-1", [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
    simv1::InputCommand tap;
    tap.mutable_tap()->mutable_point()->set_x(0.5);
    const std::string small = tap.SerializeAsString();
    simv1::InputCommand key;
    key.mutable_key()->set_code(std::string(1024 * 1024, 'a'));
    const std::string large = key.SerializeAsString();
    // Within one turn of the strand nothing drains: everything enqueued waits, as behind a paste.
    const auto held = boost::asio::post(io.executor(), boost::asio::use_future([&] {
        for (int i = 0; i < 1000; ++i) queue->enqueue(small);
        return queue->pendingCount();
    })).get();
    EXPECT_EQ(held, SimulatorInputCommandQueue::maxPendingMessages);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until &&
           boost::asio::post(io.executor(), boost::asio::use_future([&] { return queue->pendingCount(); })).get() != 0)
        std::this_thread::sleep_for(5ms);
    const auto heldLarge = boost::asio::post(io.executor(), boost::asio::use_future([&] {
        for (int i = 0; i < 6; ++i) queue->enqueue(large);
        return queue->pendingCount();
    })).get();
    EXPECT_EQ(heldLarge, 3u);
    io.settle();
    const auto shown = printed();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "[Simulator] handleInput: input queue full, commands dropped"), 2);
}

TEST_F(SimulatorInputTest, AnUntrustedFallbackSaysSoOnceAndPostsNothing) {
    pointer->trusted = false;
    pointer->shownWindows = {{"Simulator", "x", {0, 0, 10, 10}}};
    auto input = controller(false);
    for (int i = 0; i < 3; ++i) {
        input->touch(simulatorTouch(simv1::TouchEvent::PHASE_BEGAN, 0.1, 0.1));
        input->touch(simulatorTouch(simv1::TouchEvent::PHASE_ENDED, 0.1, 0.1));
    }
    EXPECT_TRUE(record->snapshot().empty());
    const auto all = printed();
    EXPECT_EQ(std::count(all.begin(), all.end(),
                         "[Simulator] input: not trusted for Accessibility — grant Tamzil Host in System Settings → "
                         "Privacy & Security → Accessibility"),
              1);
}

TEST_F(SimulatorInputTest, ButtonsOverHidAndTheTimedSequences) {
    auto input = controller(true);
    const auto press = [&](simv1::Button::Kind kind) {
        boost::asio::post(io.executor(), boost::asio::use_future([&] { input->pressButton(kind); })).get();
    };
    press(simv1::Button::KIND_HOME);
    press(simv1::Button::KIND_LOCK);
    press(simv1::Button::KIND_VOLUME_UP);
    press(simv1::Button::KIND_VOLUME_DOWN);
    press(simv1::Button::KIND_TOGGLE_KEYBOARD);
    EXPECT_EQ(record->snapshot(),
              (std::vector<std::string>{"button 0 1", "button 0 2", "button 1 1", "button 1 2"}));
    record->lines.clear();
    record->times.clear();
    press(simv1::Button::KIND_APP_SWITCHER);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (record->snapshot().size() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(record->snapshot(), (std::vector<std::string>{"button 0 1", "button 0 2", "button 0 1", "button 0 2"}));
    EXPECT_GE(record->times[2] - record->times[1], 145ms);
    record->lines.clear();
    record->times.clear();
    press(simv1::Button::KIND_SIRI);
    const auto held = std::chrono::steady_clock::now() + 30s;
    while (record->snapshot().size() < 2 && std::chrono::steady_clock::now() < held) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(record->snapshot(), (std::vector<std::string>{"button 4194306 1", "button 4194306 2"}));
    EXPECT_GE(record->times[1] - record->times[0], 295ms);
    EXPECT_TRUE(printed().empty());
}

TEST_F(SimulatorInputTest, WithoutHidOnlyTheAppearanceSwitchWorks) {
    tamzil::testing::SimulatorFakeTools tools;
    auto input = controller(false);
    input->pressButton(simv1::Button::KIND_HOME);
    input->pressButton(simv1::Button::KIND_UNSPECIFIED);
    EXPECT_EQ(printed(), (std::vector<std::string>{"[Simulator] input: using CGEvent fallback (HID unavailable)",
                                                  "[Simulator] button ignored: HID unavailable",
                                                  "[Simulator] button ignored: HID unavailable"}));
    // Dark becomes light; anything else becomes dark.
    for (const auto& [shown, chosen] : std::vector<std::pair<std::string, std::string>>{
             {"Dark\n", "light"}, {"light\n", "dark"}, {"", "dark"}}) {
        tools.setAppearance(shown);
        io.run(SimulatorInputController::toggleAppearance("UDID-1", [](const std::string&) {}));
        EXPECT_EQ(tools.calls().back(), "xcrun|simctl|ui|UDID-1|appearance|" + chosen);
    }
}

}  // namespace
}  // namespace tamzil::host
