// XSimulatorDisplay: read at each use so a test may set it.
#include "Platform/Simulator/XSimulatorDisplay.hpp"

#include "Platform/Files/EnvironmentSetting.hpp"

namespace tamzil::platform {

std::optional<std::string> XSimulatorDisplay::name() {
    std::string configured = environmentSetting(displayVariable, "");
    if (configured.empty()) return std::nullopt;
    return configured;
}

}  // namespace tamzil::platform
