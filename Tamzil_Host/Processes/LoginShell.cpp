// The login shell's argument list.
#include "Tamzil_Host/Processes/LoginShell.hpp"

#include <utility>

namespace tamzil::host {

std::vector<std::string> LoginShell::arguments(std::string command) { return {"-l", "-i", "-c", std::move(command)}; }

}  // namespace tamzil::host
