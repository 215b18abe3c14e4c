// A setting of the build that the process's environment may override.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::platform {

// The value of the environment variable when it is set and not empty, else the built-in one.
std::string environmentSetting(const char* variable, std::string_view builtIn);

}  // namespace tamzil::platform
