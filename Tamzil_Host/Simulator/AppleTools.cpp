// AppleTools: the tool folder read from the environment at each use, so tests can point it elsewhere.
#include "Tamzil_Host/Simulator/AppleTools.hpp"

#include <cstdlib>

namespace tamzil::host {

std::filesystem::path AppleTools::folder() {
    const char* configured = std::getenv(folderVariable);
    if (configured && *configured) return configured;
    return defaultFolder;
}

std::filesystem::path AppleTools::program(std::string_view name) { return folder() / std::string(name); }

}  // namespace tamzil::host
