// Shell quoting of the sidecar commands.
#include "Tamzil_Host/AgentDrivers/Sidecar/SidecarShell.hpp"

namespace tamzil::drivers {

std::string SidecarShell::singleQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::vector<std::string> SidecarShell::arguments(std::string command) { return {"-l", "-i", "-c", std::move(command)}; }

}  // namespace tamzil::drivers
