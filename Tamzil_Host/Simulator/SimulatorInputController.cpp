// SimulatorInputController: the touch, button and window rules over the two input backends.
#include "Tamzil_Host/Simulator/SimulatorInputController.hpp"

#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Simulator/SimulatorDevices.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>

namespace tamzil::host {

namespace asio = boost::asio;
namespace simv1 = v1::simulator;
using platform::SimulatorPointerBackend;

namespace {

constexpr int simulatorHomeSource = 0;
constexpr int simulatorLockSource = 1;
constexpr int simulatorSiriSource = 0x400002;

// Infinities clamp to the edges; NaN fails both comparisons and is refused before it comes here.
double simulatorUnit(double value) { return value > 0 ? (value > 1 ? 1 : value) : 0; }

bool simulatorIsNumber(const simv1::Point& point) { return !std::isnan(point.x()) && !std::isnan(point.y()); }

void simulatorButtonPress(platform::SimulatorHidBackend& hid, int source) {
    hid.sendButton(source, 1);
    hid.sendButton(source, 2);
}

asio::awaitable<void> simulatorPause(asio::any_io_executor executor, std::chrono::milliseconds length) {
    asio::steady_timer timer(executor, length);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

std::vector<std::string> simulatorAppearanceArgs(const std::string& udid) {
    return {"simctl", "ui", udid, "appearance"};
}

}  // namespace

// The pointer side of a touch: the window it began in and whether it is down. Its calls may
// wait on the display; each runs where the controller's onPointer puts it.
struct SimulatorInputController::PointerTouch {
    std::shared_ptr<platform::SimulatorPointerBackend> pointer;
    SimulatorOutput output;
    std::string deviceName;
    std::optional<SimulatorDeviceScreen> deviceScreen;
    bool isDown = false;
    std::optional<platform::SimulatorRect> activeRect;
    bool loggedUntrusted = false;
    // The last point of the touch still down, to end it when the owner stops.
    platform::SimulatorPoint lastPoint;
    // The controller is gone: queued touches are dropped, and a touch under way prints nothing more.
    std::atomic<bool> ended{false};
    std::mutex sayLock;

    void say(const std::string& line) {
        std::lock_guard guard(sayLock);
        if (!ended) output(line);
    }
    void end() {
        std::lock_guard guard(sayLock);
        ended = true;
    }

    void touch(simv1::TouchEvent::Phase phase, platform::SimulatorPoint point);
    void tap(platform::SimulatorPoint point);
    void release();
    bool begin(platform::SimulatorPoint point);
    void up(platform::SimulatorPoint point);
    std::optional<platform::SimulatorRect> windowBounds() const;
    std::optional<platform::SimulatorRect> screenRect() const;
};

SimulatorInputController::SimulatorInputController(std::string udid, std::string deviceName,
                                                   std::optional<SimulatorDeviceScreen> deviceScreen,
                                                   Dependencies dependencies)
    : udid_(std::move(udid)),
      executor_(std::move(dependencies.executor)),
      output_(std::move(dependencies.output)),
      pointerCalls_(std::move(dependencies.pointerCalls)),
      pointerTouch_(std::make_shared<PointerTouch>()) {
    pointerTouch_->pointer = std::move(dependencies.pointer);
    pointerTouch_->output = output_;
    pointerTouch_->deviceName = std::move(deviceName);
    pointerTouch_->deviceScreen = deviceScreen;
    if (dependencies.hid) hid_ = dependencies.hid(udid_);
    if (!hid_) output_("[Simulator] input: using CGEvent fallback (HID unavailable)");
}

SimulatorInputController::~SimulatorInputController() { pointerTouch_->end(); }

platform::SimulatorPoint SimulatorInputController::clamped(const simv1::Point& point) {
    return {simulatorUnit(point.x()), simulatorUnit(point.y())};
}

void SimulatorInputController::onPointer(std::function<void(PointerTouch&)> work, bool runsToTheEnd) {
    if (!pointerCalls_) {
        work(*pointerTouch_);
        return;
    }
    asio::post(pointerCalls_, [touch = pointerTouch_, work = std::move(work), runsToTheEnd] {
        if (runsToTheEnd || !touch->ended) work(*touch);
    });
}

asio::awaitable<void> SimulatorInputController::afterPointerWork(asio::any_io_executor pointerCalls) {
    if (!pointerCalls) co_return;
    const auto home = co_await asio::this_coro::executor;
    co_await asio::post(asio::bind_executor(pointerCalls, asio::use_awaitable));
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
}

void SimulatorInputController::touch(const simv1::TouchEvent& event) {
    if (!simulatorIsNumber(event.point())) {
        // A point that is no number is refused; a touch it was to end ends where it last was.
        if (event.phase() == simv1::TouchEvent::PHASE_ENDED || event.phase() == simv1::TouchEvent::PHASE_CANCELLED)
            releaseActiveTouch();
        return;
    }
    const auto point = clamped(event.point());
    if (hid_)
        touchViaHid(event.phase(), point);
    else
        onPointer([phase = event.phase(), point](PointerTouch& touch) { touch.touch(phase, point); });
}

void SimulatorInputController::touchViaHid(simv1::TouchEvent::Phase phase, platform::SimulatorPoint point) {
    const bool ends = phase == simv1::TouchEvent::PHASE_ENDED || phase == simv1::TouchEvent::PHASE_CANCELLED;
    const bool moves = phase == simv1::TouchEvent::PHASE_BEGAN || phase == simv1::TouchEvent::PHASE_MOVED;
    if (phase == simv1::TouchEvent::PHASE_BEGAN) activeEdge_ = point.y >= 0.96 ? 3 : 0;
    if (!moves && !ends) return;
    hid_->sendMouse(point, moves ? 1 : 2, activeEdge_);
    hidTouchPoint_ = moves ? std::optional(point) : std::nullopt;
    if (ends) activeEdge_ = 0;
}

void SimulatorInputController::PointerTouch::touch(simv1::TouchEvent::Phase phase, platform::SimulatorPoint point) {
    switch (phase) {
        case simv1::TouchEvent::PHASE_BEGAN:
            begin(point);
            return;
        case simv1::TouchEvent::PHASE_MOVED:
            if (isDown && activeRect) {
                lastPoint = point;
                pointer->post(SimulatorPointerBackend::Event::leftDragged, windowPoint(*activeRect, point));
            }
            return;
        case simv1::TouchEvent::PHASE_ENDED:
        case simv1::TouchEvent::PHASE_CANCELLED:
            up(point);
            return;
        default:
            return;
    }
}

bool SimulatorInputController::PointerTouch::begin(platform::SimulatorPoint point) {
    if (!pointer || !pointer->isTrusted()) {
        if (!loggedUntrusted) {
            loggedUntrusted = true;
            say("[Simulator] input: not trusted for Accessibility — grant Tamzil Host in System Settings → "
                "Privacy & Security → Accessibility");
        }
        return false;
    }
    pointer->activateSimulator();
    const auto rect = screenRect();
    if (!rect) {
        say("[Simulator] input: no Simulator window found for " + deviceName);
        return false;
    }
    activeRect = rect;
    lastPoint = point;
    pointer->post(SimulatorPointerBackend::Event::leftDown, windowPoint(*rect, point));
    isDown = true;
    return true;
}

// Ends the touch at the point, when one is down; idle afterwards in any case.
void SimulatorInputController::PointerTouch::up(platform::SimulatorPoint point) {
    if (isDown && activeRect) pointer->post(SimulatorPointerBackend::Event::leftUp, windowPoint(*activeRect, point));
    isDown = false;
    activeRect.reset();
}

void SimulatorInputController::PointerTouch::tap(platform::SimulatorPoint point) {
    begin(point);
    up(point);
}

void SimulatorInputController::PointerTouch::release() { up(lastPoint); }

void SimulatorInputController::tap(const simv1::Tap& tap) {
    if (!simulatorIsNumber(tap.point())) return;
    const auto point = clamped(tap.point());
    if (hid_) {
        hid_->sendMouse(point, 1, 0);
        hid_->sendMouse(point, 2, 0);
        return;
    }
    onPointer([point](PointerTouch& touch) { touch.tap(point); });
}

void SimulatorInputController::pressButton(simv1::Button::Kind kind) {
    if (kind == simv1::Button::KIND_TOGGLE_APPEARANCE) {
        asio::co_spawn(executor_, toggleAppearance(udid_, output_), asio::detached);
        return;
    }
    if (!hid_) {
        output_("[Simulator] button ignored: HID unavailable");
        return;
    }
    switch (kind) {
        case simv1::Button::KIND_HOME:
            simulatorButtonPress(*hid_, simulatorHomeSource);
            return;
        case simv1::Button::KIND_LOCK:
            simulatorButtonPress(*hid_, simulatorLockSource);
            return;
        case simv1::Button::KIND_SIRI:
            asio::co_spawn(executor_, pressSiri(hid_, executor_), asio::detached);
            return;
        case simv1::Button::KIND_APP_SWITCHER:
            asio::co_spawn(executor_, openAppSwitcher(hid_, executor_), asio::detached);
            return;
        default:
            return;
    }
}

void SimulatorInputController::releaseActiveTouch() {
    if (hid_ && hidTouchPoint_) {
        hid_->sendMouse(*hidTouchPoint_, 2, activeEdge_);
        hidTouchPoint_.reset();
        activeEdge_ = 0;
    }
    if (pointerTouch_->pointer) onPointer([](PointerTouch& touch) { touch.release(); }, true);
}

asio::awaitable<void> SimulatorInputController::pressSiri(std::shared_ptr<platform::SimulatorHidBackend> hid,
                                                          asio::any_io_executor executor) {
    hid->sendButton(simulatorSiriSource, 1);
    co_await simulatorPause(executor, std::chrono::milliseconds(300));
    hid->sendButton(simulatorSiriSource, 2);
}

asio::awaitable<void> SimulatorInputController::openAppSwitcher(std::shared_ptr<platform::SimulatorHidBackend> hid,
                                                                asio::any_io_executor executor) {
    simulatorButtonPress(*hid, simulatorHomeSource);
    co_await simulatorPause(executor, std::chrono::milliseconds(150));
    simulatorButtonPress(*hid, simulatorHomeSource);
}

asio::awaitable<void> SimulatorInputController::toggleAppearance(std::string udid, SimulatorOutput output) {
    auto readArgs = simulatorAppearanceArgs(udid);
    const auto current = co_await runAppleTool("xcrun", std::move(readArgs), std::chrono::seconds(3));
    std::string seen = simulatorTrimmed(current.stdoutText().value_or(""));
    std::transform(seen.begin(), seen.end(), seen.begin(), [](unsigned char c) { return std::tolower(c); });
    auto setArgs = simulatorAppearanceArgs(udid);
    setArgs.push_back(seen == "dark" ? "light" : "dark");
    const auto set = co_await runAppleTool("xcrun", std::move(setArgs), std::chrono::seconds(3));
    if (set.exitCode == 0) co_return;
    const std::string reason = simulatorTrimmed(set.stderrText().value_or(""));
    output("[Simulator] appearance toggle failed: " + (reason.empty() ? std::string("unknown error") : reason));
}

std::optional<platform::SimulatorRect> SimulatorInputController::PointerTouch::windowBounds() const {
    const auto windows = pointer->windows();
    const platform::SimulatorWindow* first = nullptr;
    for (const auto& window : windows) {
        if (window.ownerName != "Simulator") continue;
        if (!first) first = &window;
        if (window.title.find(deviceName) != std::string::npos) return window.bounds;
    }
    if (!first) return std::nullopt;
    return first->bounds;
}

std::optional<platform::SimulatorRect> SimulatorInputController::PointerTouch::screenRect() const {
    const auto window = windowBounds();
    if (!window) return std::nullopt;
    return screenRectInWindow(*window, deviceScreen);
}

platform::SimulatorRect SimulatorInputController::screenRectInWindow(platform::SimulatorRect window,
                                                                     std::optional<SimulatorDeviceScreen> screen) {
    if (!screen || screen->widthPx < 1 || screen->heightPx < 1) return window;
    const double height = window.width * screen->heightPx / screen->widthPx;
    if (height <= 0 || height >= window.height) return window;
    return {window.x, window.y + window.height - height, window.width, height};
}

platform::SimulatorPoint SimulatorInputController::windowPoint(platform::SimulatorRect rect,
                                                               platform::SimulatorPoint normalised) {
    return {rect.x + rect.width * simulatorUnit(normalised.x), rect.y + rect.height * simulatorUnit(normalised.y)};
}

}  // namespace tamzil::host
