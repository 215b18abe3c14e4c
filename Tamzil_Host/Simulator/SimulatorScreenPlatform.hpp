// The platform parts a simulator screen stream needs: its framebuffer source, its two input backends, and where their calls run.
#pragma once

#include "Platform/Simulator/SimulatorFramebufferSource.hpp"
#include "Platform/Simulator/SimulatorInputBackends.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace tamzil::host {

struct SimulatorScreenPlatform {
    platform::SimulatorFramebufferSourceFactory framebuffers;
    platform::SimulatorHidBackendFactory hid;
    std::shared_ptr<platform::SimulatorPointerBackend> pointer;
    // Off in tests that drive the capture timing by hand.
    bool idleTimer = true;
    // Where a device that may keep a call waiting is called: each capture keeps its calls in
    // order on a strand of this, and `pointerCalls` is one for the pointer. Unset for a device
    // whose calls never wait: they run on the owner's strand.
    boost::asio::any_io_executor deviceCalls;
    // The pointer's calls in the order the touches came, from every stream of the family.
    boost::asio::any_io_executor pointerCalls;

    // The X display named by TAMZIL_SIMULATOR_DISPLAY: frames, the pointer, no HID; its calls
    // on deviceCalls, the owner's SimulatorDeviceCalls (required: std::invalid_argument when unset).
    static SimulatorScreenPlatform linuxDesktop(boost::asio::any_io_executor deviceCalls);
};

}  // namespace tamzil::host
