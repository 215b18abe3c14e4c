// The pointer fallback on Linux: XTest events into the top-level window whose WM_CLASS is "Simulator".
#pragma once

#include "Platform/Simulator/SimulatorInputBackends.hpp"
#include "Platform/Simulator/XConnection.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tamzil::platform {

// One connection to the display, opened at first use and again (a second or more) after it
// broke, each time to the display named then; used one call at a time, each call bounded by
// the limit. Its calls may wait that long
// on the display, so the owner makes them on a thread of its own, never on an I/O thread. Without a display
// it is trusted and finds no window; with one, trusted means XTest is there. A display
// that went away lists no window and posts nothing.
class XPointerBackend : public SimulatorPointerBackend {
public:
    // The display's name, read at each connect; nullopt without a display.
    using DisplayName = std::function<std::optional<std::string>()>;

    explicit XPointerBackend(std::optional<std::string> displayName,
                             std::chrono::milliseconds callLimit = XConnection::callLimit);
    explicit XPointerBackend(DisplayName displayName, std::chrono::milliseconds callLimit = XConnection::callLimit);

    bool isTrusted() override;
    void activateSimulator() override;
    std::vector<SimulatorWindow> windows() override;
    bool post(Event event, SimulatorPoint point) override;

    // The host's HID factory: Linux has no HID client, so none is ever made.
    static SimulatorHidBackendFactory noHid();

protected:
    // Called between listing the windows and reading each one's attributes. Nothing here: a
    // test's own backend closes a window there.
    virtual void afterListing() {}

private:
    XConnection* connection();
    DisplayName displayName_;
    std::chrono::milliseconds callLimit_;
    std::unique_ptr<XConnection> connection_;
    std::chrono::steady_clock::time_point brokenAt_;
};

}  // namespace tamzil::platform
