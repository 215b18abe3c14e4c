#pragma once

#include <optional>
#include <string_view>

namespace tamzil::bus {

// The kind of program on the other end of a bus exchange; its raw name travels
// in "X-From-Client-Type" and in presence records.
enum class BusClientType { user, host, sandbox, service, browser };

std::string_view rawName(BusClientType type);

// Exact, case-sensitive match only.
std::optional<BusClientType> busClientTypeFromRawName(std::string_view raw);

}  // namespace tamzil::bus
