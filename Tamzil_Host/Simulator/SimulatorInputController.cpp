// SimulatorInputController: the touch, button and window rules over the two input backends.
#include "Tamzil_Host/Simulator/SimulatorInputController.hpp"

#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Simulator/SimulatorDevices.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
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

SimulatorInputController::SimulatorInputController(std::string udid, std::string deviceName,
                                                   std::optional<SimulatorDeviceScreen> deviceScreen,
                                                   Dependencies dependencies)
    : udid_(std::move(udid)),
      deviceName_(std::move(deviceName)),
      deviceScreen_(deviceScreen),
      executor_(std::move(dependencies.executor)),
      pointer_(std::move(dependencies.pointer)),
      output_(std::move(dependencies.output)) {
    if (dependencies.hid) hid_ = dependencies.hid(udid_);
    if (!hid_) output_("[Simulator] input: using CGEvent fallback (HID unavailable)");
}

platform::SimulatorPoint SimulatorInputController::clamped(const simv1::Point& point) {
    return {simulatorUnit(point.x()), simulatorUnit(point.y())};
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
        touchViaPointer(event.phase(), point);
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

void SimulatorInputController::touchViaPointer(simv1::TouchEvent::Phase phase, platform::SimulatorPoint point) {
    switch (phase) {
        case simv1::TouchEvent::PHASE_BEGAN:
            beginPointerTouch(point);
            return;
        case simv1::TouchEvent::PHASE_MOVED:
            if (isDown_ && activeRect_) {
                pointerTouchPoint_ = point;
                pointer_->post(SimulatorPointerBackend::Event::leftDragged, windowPoint(*activeRect_, point));
            }
            return;
        case simv1::TouchEvent::PHASE_ENDED:
        case simv1::TouchEvent::PHASE_CANCELLED:
            if (isDown_ && activeRect_) pointer_->post(SimulatorPointerBackend::Event::leftUp, windowPoint(*activeRect_, point));
            isDown_ = false;
            activeRect_.reset();
            return;
        default:
            return;
    }
}

bool SimulatorInputController::beginPointerTouch(platform::SimulatorPoint point) {
    if (!pointer_ || !pointer_->isTrusted()) {
        if (!loggedUntrusted_) {
            loggedUntrusted_ = true;
            output_("[Simulator] input: not trusted for Accessibility — grant Tamzil Host in System Settings → "
                    "Privacy & Security → Accessibility");
        }
        return false;
    }
    pointer_->activateSimulator();
    const auto rect = simulatorScreenRect();
    if (!rect) {
        output_("[Simulator] input: no Simulator window found for " + deviceName_);
        return false;
    }
    activeRect_ = rect;
    pointerTouchPoint_ = point;
    pointer_->post(SimulatorPointerBackend::Event::leftDown, windowPoint(*rect, point));
    isDown_ = true;
    return true;
}

void SimulatorInputController::tap(const simv1::Tap& tap) {
    if (!simulatorIsNumber(tap.point())) return;
    const auto point = clamped(tap.point());
    if (hid_) {
        hid_->sendMouse(point, 1, 0);
        hid_->sendMouse(point, 2, 0);
        return;
    }
    beginPointerTouch(point);
    if (isDown_ && activeRect_) pointer_->post(SimulatorPointerBackend::Event::leftUp, windowPoint(*activeRect_, point));
    isDown_ = false;
    activeRect_.reset();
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
    if (isDown_ && activeRect_)
        pointer_->post(SimulatorPointerBackend::Event::leftUp, windowPoint(*activeRect_, pointerTouchPoint_));
    isDown_ = false;
    activeRect_.reset();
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

std::optional<platform::SimulatorRect> SimulatorInputController::simulatorWindowBounds() const {
    const auto windows = pointer_->windows();
    const platform::SimulatorWindow* first = nullptr;
    for (const auto& window : windows) {
        if (window.ownerName != "Simulator") continue;
        if (!first) first = &window;
        if (window.title.find(deviceName_) != std::string::npos) return window.bounds;
    }
    if (!first) return std::nullopt;
    return first->bounds;
}

std::optional<platform::SimulatorRect> SimulatorInputController::simulatorScreenRect() const {
    const auto window = simulatorWindowBounds();
    if (!window) return std::nullopt;
    return screenRectInWindow(*window, deviceScreen_);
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
