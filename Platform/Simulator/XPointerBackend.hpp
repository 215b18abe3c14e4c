// The pointer fallback on Linux: XTest events into the top-level window whose WM_CLASS is "Simulator".
#pragma once

#include "Platform/Simulator/SimulatorInputBackends.hpp"

#include <optional>
#include <string>

namespace tamzil::platform {

// One connection to the display, opened at first use; used on the owner's strand only.
// Without a display it is trusted and finds no window; with one, trusted means XTest is there.
class XPointerBackend : public SimulatorPointerBackend {
public:
    explicit XPointerBackend(std::optional<std::string> displayName);
    ~XPointerBackend() override;

    bool isTrusted() override;
    void activateSimulator() override;
    std::vector<SimulatorWindow> windows() override;
    bool post(Event event, SimulatorPoint point) override;

    // The host's HID factory: Linux has no HID client, so none is ever made.
    static SimulatorHidBackendFactory noHid();

private:
    void* display();
    std::optional<std::string> displayName_;
    void* display_ = nullptr;  // Display*
    bool opened_ = false;
};

}  // namespace tamzil::platform
