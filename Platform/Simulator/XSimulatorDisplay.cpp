// XSimulatorDisplay: read at each use so a test may set it.
#include "Platform/Simulator/XSimulatorDisplay.hpp"

#include <cstdlib>

namespace tamzil::platform {

std::optional<std::string> XSimulatorDisplay::name() {
    const char* configured = std::getenv(displayVariable);
    if (!configured || !*configured) return std::nullopt;
    return std::string(configured);
}

}  // namespace tamzil::platform
