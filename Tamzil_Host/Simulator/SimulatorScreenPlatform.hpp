// The platform parts a simulator screen stream needs: its framebuffer source and its two input backends.
#pragma once

#include "Platform/Simulator/SimulatorFramebufferSource.hpp"
#include "Platform/Simulator/SimulatorInputBackends.hpp"

#include <memory>

namespace tamzil::host {

struct SimulatorScreenPlatform {
    platform::SimulatorFramebufferSourceFactory framebuffers;
    platform::SimulatorHidBackendFactory hid;
    std::shared_ptr<platform::SimulatorPointerBackend> pointer;
    // Off in tests that drive the capture timing by hand.
    bool idleTimer = true;

    // The X display named by TAMZIL_SIMULATOR_DISPLAY: frames, the pointer, no HID.
    static SimulatorScreenPlatform linuxDesktop();
};

}  // namespace tamzil::host
