#pragma once

#include <optional>
#include <string_view>

namespace tamzil::bus {

// Level of a line handed to the configuration's log callback.
enum class BusLogLevel { debug, info, warning, error };

std::string_view rawName(BusLogLevel level);
std::optional<BusLogLevel> busLogLevelFromRawName(std::string_view raw);

}  // namespace tamzil::bus
