// AppleTools: the tool folder read from the environment at each use, so tests can point it elsewhere.
#include "Tamzil_Host/Simulator/AppleTools.hpp"

#include "Platform/Files/EnvironmentSetting.hpp"

namespace tamzil::host {

std::filesystem::path AppleTools::folder() { return platform::environmentSetting(folderVariable, defaultFolder); }

std::filesystem::path AppleTools::program(std::string_view name) { return folder() / std::string(name); }

}  // namespace tamzil::host
