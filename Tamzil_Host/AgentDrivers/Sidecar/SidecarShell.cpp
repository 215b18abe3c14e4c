// The arguments of the sidecars' login shell.
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarShell.hpp"

#include "Tamzil_Host/Processes/LoginShell.hpp"

namespace tamzil::drivers {

std::vector<std::string> SidecarShell::arguments(std::string command) { return host::LoginShell::arguments(std::move(command)); }

}  // namespace tamzil::drivers
