// Touches, taps, hardware buttons and the appearance switch for one device: over HID when it has it, else pointer events.
#pragma once

#include "Platform/Simulator/SimulatorInputBackends.hpp"
#include "Tamzil_Host/Simulator/SimulatorListing.hpp"
#include "Tamzil_Host/Simulator/SimulatorOutput.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

// Used on the owner's strand only. Points are normalised to the device screen and clamped
// to 0..1; a point with a NaN coordinate is refused. Pointer touches and taps run on the
// pointer's strand when one is given, in the order they came, and the call returns at once:
// a display that hangs holds that strand, never the owner's.
class SimulatorInputController {
public:
    struct Dependencies {
        // The owner's strand: the button sequences and the appearance switch run there.
        boost::asio::any_io_executor executor;
        platform::SimulatorHidBackendFactory hid;
        std::shared_ptr<platform::SimulatorPointerBackend> pointer;
        SimulatorOutput output = standardSimulatorOutput();
        // Where the pointer is called; unset: on the owner's strand (a pointer that never waits).
        boost::asio::any_io_executor pointerCalls = {};
    };

    SimulatorInputController(std::string udid, std::string deviceName, std::optional<SimulatorDeviceScreen> deviceScreen,
                             Dependencies dependencies);
    // Pointer work still queued is dropped; an ending of the active touch already asked for still runs.
    ~SimulatorInputController();
    SimulatorInputController(const SimulatorInputController&) = delete;
    SimulatorInputController& operator=(const SimulatorInputController&) = delete;

    void touch(const v1::simulator::TouchEvent& event);
    void tap(const v1::simulator::Tap& tap);
    // Returns at once; timed sequences and the appearance switch run as tasks of their own.
    void pressButton(v1::simulator::Button::Kind kind);
    // Ends a touch still down (HID up or pointer up), as a stream or connection stops.
    void releaseActiveTouch();
    // Completes once the pointer work queued before it has run, on the caller's executor.
    boost::asio::awaitable<void> pointerWorkDone() const { return afterPointerWork(pointerCalls_); }

    bool hasHid() const { return hid_ != nullptr; }
    const std::string& udid() const { return udid_; }

    // The device screen's place inside a window: the bottom part that fits the window's width, or the whole window.
    static platform::SimulatorRect screenRectInWindow(platform::SimulatorRect window,
                                                      std::optional<SimulatorDeviceScreen> screen);
    static platform::SimulatorPoint windowPoint(platform::SimulatorRect rect, platform::SimulatorPoint normalised);
    static platform::SimulatorPoint clamped(const v1::simulator::Point& point);
    // Reads the appearance and sets the other one through simctl.
    static boost::asio::awaitable<void> toggleAppearance(std::string udid, SimulatorOutput output);

private:
    // The pointer touch's state and its calls, shared with the work queued on the pointer's strand.
    struct PointerTouch;

    void touchViaHid(v1::simulator::TouchEvent::Phase phase, platform::SimulatorPoint point);
    // Runs the work on the pointer's strand (or here without one); work queued when the
    // controller goes is dropped unless it must run to the end.
    void onPointer(std::function<void(PointerTouch&)> work, bool runsToTheEnd = false);
    static boost::asio::awaitable<void> afterPointerWork(boost::asio::any_io_executor pointerCalls);
    static boost::asio::awaitable<void> pressSiri(std::shared_ptr<platform::SimulatorHidBackend> hid,
                                                  boost::asio::any_io_executor executor);
    static boost::asio::awaitable<void> openAppSwitcher(std::shared_ptr<platform::SimulatorHidBackend> hid,
                                                        boost::asio::any_io_executor executor);

    std::string udid_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<platform::SimulatorHidBackend> hid_;
    SimulatorOutput output_;
    boost::asio::any_io_executor pointerCalls_;
    std::shared_ptr<PointerTouch> pointerTouch_;
    unsigned activeEdge_ = 0;
    // The last point of a HID touch still down, to end it when the owner stops.
    std::optional<platform::SimulatorPoint> hidTouchPoint_;
};

}  // namespace tamzil::host
