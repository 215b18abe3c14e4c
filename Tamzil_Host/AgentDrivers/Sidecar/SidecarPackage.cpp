// The two sidecars' packages with the texts built into the host.
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarPackage.hpp"

#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarBuiltInTexts.hpp"

namespace tamzil::drivers {

SidecarPackage SidecarPackage::claude() {
    return {"Claude",
            "claude-sidecar",
            "claude-sidecar.mjs",
            "[ClaudeSidecarInstaller] ",
            std::string(builtin::claudeSidecarProgram()),
            std::string(builtin::claudeSidecarPackage()),
            std::string(builtin::claudeSidecarLock())};
}

SidecarPackage SidecarPackage::copilot() {
    return {"Copilot",
            "copilot-sidecar",
            "copilot-sidecar.mjs",
            "[CopilotSidecarInstaller] ",
            std::string(builtin::copilotSidecarProgram()),
            std::string(builtin::copilotSidecarPackage()),
            std::string(builtin::copilotSidecarLock())};
}

}  // namespace tamzil::drivers
