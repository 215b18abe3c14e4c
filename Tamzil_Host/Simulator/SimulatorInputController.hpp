// Touches, taps, hardware buttons and the appearance switch for one device: over HID when it has it, else pointer events.
#pragma once

#include "Platform/Simulator/SimulatorInputBackends.hpp"
#include "Tamzil_Host/Simulator/SimulatorListing.hpp"
#include "Tamzil_Host/Simulator/SimulatorOutput.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

// Used on the owner's strand only. Points are normalised to the device screen and clamped
// to 0..1; a point with a NaN coordinate is refused.
class SimulatorInputController {
public:
    struct Dependencies {
        // The owner's strand: the button sequences and the appearance switch run there.
        boost::asio::any_io_executor executor;
        platform::SimulatorHidBackendFactory hid;
        std::shared_ptr<platform::SimulatorPointerBackend> pointer;
        SimulatorOutput output = standardSimulatorOutput();
    };

    SimulatorInputController(std::string udid, std::string deviceName, std::optional<SimulatorDeviceScreen> deviceScreen,
                             Dependencies dependencies);

    void touch(const v1::simulator::TouchEvent& event);
    void tap(const v1::simulator::Tap& tap);
    // Returns at once; timed sequences and the appearance switch run as tasks of their own.
    void pressButton(v1::simulator::Button::Kind kind);
    // Ends a touch still down (HID up or pointer up), as a stream or connection stops.
    void releaseActiveTouch();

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
    void touchViaHid(v1::simulator::TouchEvent::Phase phase, platform::SimulatorPoint point);
    void touchViaPointer(v1::simulator::TouchEvent::Phase phase, platform::SimulatorPoint point);
    bool beginPointerTouch(platform::SimulatorPoint point);
    std::optional<platform::SimulatorRect> simulatorWindowBounds() const;
    std::optional<platform::SimulatorRect> simulatorScreenRect() const;
    static boost::asio::awaitable<void> pressSiri(std::shared_ptr<platform::SimulatorHidBackend> hid,
                                                  boost::asio::any_io_executor executor);
    static boost::asio::awaitable<void> openAppSwitcher(std::shared_ptr<platform::SimulatorHidBackend> hid,
                                                        boost::asio::any_io_executor executor);

    std::string udid_;
    std::string deviceName_;
    std::optional<SimulatorDeviceScreen> deviceScreen_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<platform::SimulatorHidBackend> hid_;
    std::shared_ptr<platform::SimulatorPointerBackend> pointer_;
    SimulatorOutput output_;
    unsigned activeEdge_ = 0;
    bool isDown_ = false;
    std::optional<platform::SimulatorRect> activeRect_;
    bool loggedUntrusted_ = false;
    // The last point of a touch still down, to end it when the owner stops.
    std::optional<platform::SimulatorPoint> hidTouchPoint_;
    platform::SimulatorPoint pointerTouchPoint_;
};

}  // namespace tamzil::host
