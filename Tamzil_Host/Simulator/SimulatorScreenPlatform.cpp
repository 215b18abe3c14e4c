// SimulatorScreenPlatform: the Linux stand-in device's parts.
#include "Tamzil_Host/Simulator/SimulatorScreenPlatform.hpp"

#include "Platform/Simulator/XFramebufferSource.hpp"
#include "Platform/Simulator/XPointerBackend.hpp"
#include "Platform/Simulator/XSimulatorDisplay.hpp"

namespace tamzil::host {

SimulatorScreenPlatform SimulatorScreenPlatform::linuxDesktop() {
    SimulatorScreenPlatform parts;
    parts.framebuffers = platform::XFramebufferSource::factory();
    parts.hid = platform::XPointerBackend::noHid();
    parts.pointer = std::make_shared<platform::XPointerBackend>(platform::XSimulatorDisplay::name());
    return parts;
}

}  // namespace tamzil::host
