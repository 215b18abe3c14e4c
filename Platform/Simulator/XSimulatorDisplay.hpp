// The X display that stands in for the simulator device on Linux, named by a setting.
#pragma once

#include <optional>
#include <string>

namespace tamzil::platform {

class XSimulatorDisplay {
public:
    static constexpr const char* displayVariable = "TAMZIL_SIMULATOR_DISPLAY";
    // The display name (":1"), or nullopt when the setting is absent or empty.
    static std::optional<std::string> name();
};

}  // namespace tamzil::platform
