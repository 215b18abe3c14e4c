// SimulatorScreenPlatform: the Linux stand-in device's parts.
#include "Tamzil_Host/Simulator/SimulatorScreenPlatform.hpp"

#include "Platform/Simulator/XFramebufferSource.hpp"
#include "Platform/Simulator/XPointerBackend.hpp"
#include "Platform/Simulator/XSimulatorDisplay.hpp"

#include <boost/asio/strand.hpp>

namespace tamzil::host {

namespace asio = boost::asio;

SimulatorScreenPlatform SimulatorScreenPlatform::linuxDesktop() {
    SimulatorScreenPlatform parts;
    parts.framebuffers = platform::XFramebufferSource::factory();
    parts.hid = platform::XPointerBackend::noHid();
    parts.pointer = std::make_shared<platform::XPointerBackend>(platform::XSimulatorDisplay::name());
    parts.deviceCalls = deviceCallPool().get_executor();
    parts.pointerCalls = asio::make_strand(parts.deviceCalls);
    return parts;
}

// Left running at exit like the process runner's pool: a call may still wait on a display then.
asio::thread_pool& SimulatorScreenPlatform::deviceCallPool() {
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

}  // namespace tamzil::host
