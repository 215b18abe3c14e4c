#pragma once

#include <string_view>

namespace tamzil::platform {

// Byte equality whose time depends only on the lengths, for secrets and signatures.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tamzil::platform
