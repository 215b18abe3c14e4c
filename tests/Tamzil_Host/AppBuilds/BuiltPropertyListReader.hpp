// The property-list reader this build made, for test programs: they run from another folder than tamzil-host.
#pragma once

#include <filesystem>

namespace tamzil::host::testing {

std::filesystem::path builtPropertyListReader();

}  // namespace tamzil::host::testing
