#include "Platform/Files/EnvironmentSetting.hpp"

#include <cstdlib>

namespace tamzil::platform {

std::string environmentSetting(const char* variable, std::string_view builtIn) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(builtIn);
}

}  // namespace tamzil::platform
