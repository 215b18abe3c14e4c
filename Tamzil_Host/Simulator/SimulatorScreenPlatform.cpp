// SimulatorScreenPlatform: the Linux stand-in device's parts.
#include "Tamzil_Host/Simulator/SimulatorScreenPlatform.hpp"

#include "Platform/Simulator/XFramebufferSource.hpp"
#include "Platform/Simulator/XPointerBackend.hpp"
#include "Platform/Simulator/XSimulatorDisplay.hpp"

#include <boost/asio/strand.hpp>

#include <stdexcept>

namespace tamzil::host {

namespace asio = boost::asio;

SimulatorScreenPlatform SimulatorScreenPlatform::linuxDesktop(asio::any_io_executor deviceCalls) {
    // An X call may wait up to its limit: never on the owner's strand, an I/O thread.
    if (!deviceCalls) throw std::invalid_argument("the X display's calls need an executor of their own");
    SimulatorScreenPlatform parts;
    parts.framebuffers = platform::XFramebufferSource::factory();
    parts.hid = platform::XPointerBackend::noHid();
    parts.pointer = std::make_shared<platform::XPointerBackend>(&platform::XSimulatorDisplay::name);
    parts.pointerCalls = asio::make_strand(deviceCalls);
    parts.deviceCalls = std::move(deviceCalls);
    return parts;
}

}  // namespace tamzil::host
