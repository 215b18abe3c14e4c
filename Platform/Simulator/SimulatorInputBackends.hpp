// The two ways input reaches a simulator device: HID messages, or pointer events on the Simulator window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::platform {

struct SimulatorPoint {
    double x = 0;
    double y = 0;
};

struct SimulatorRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// Direct HID injection into the device. Exists only where the device offers a HID client.
class SimulatorHidBackend {
public:
    virtual ~SimulatorHidBackend() = default;
    // A mouse message at a normalised point (0..1); event type 1 down or move, 2 up; edge 0 or 3.
    virtual void sendMouse(SimulatorPoint point, int eventType, unsigned edge) = 0;
    // A button message: source (home 0, lock 1, siri 0x400002), direction 1 down, 2 up.
    // Sends nothing where the device has no button messages.
    virtual void sendButton(int source, int direction) = 0;
};

// Makes the HID backend for a device, or null (after printing why) when it has none.
using SimulatorHidBackendFactory = std::function<std::unique_ptr<SimulatorHidBackend>(const std::string& udid)>;

// A top-level window of the desktop as the pointer fallback sees it.
struct SimulatorWindow {
    std::string ownerName;
    std::string title;
    SimulatorRect bounds;
};

// Pointer events posted into the desktop at global coordinates (origin top left, y down).
class SimulatorPointerBackend {
public:
    enum class Event { leftDown = 1, leftUp = 2, leftDragged = 6 };

    virtual ~SimulatorPointerBackend() = default;
    // Whether the host may post input events at all.
    virtual bool isTrusted() = 0;
    // Brings the Simulator application forward; nothing when it is not running.
    virtual void activateSimulator() = 0;
    // The on-screen windows in stacking order, front first.
    virtual std::vector<SimulatorWindow> windows() = 0;
    // Posts one event; false when it could not be made.
    virtual bool post(Event event, SimulatorPoint point) = 0;
};

}  // namespace tamzil::platform
