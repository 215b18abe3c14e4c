// The arguments of the sidecars' login shell.
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarShell.hpp"

namespace tamzil::drivers {

std::vector<std::string> SidecarShell::arguments(std::string command) { return {"-l", "-i", "-c", std::move(command)}; }

}  // namespace tamzil::drivers
