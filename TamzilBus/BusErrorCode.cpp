#include "TamzilBus/BusErrorCode.hpp"

namespace tamzil::bus {
namespace {

constexpr std::array<std::string_view, 10> wireStrings = {
    "NOT_FOUND",   "PERMISSION", "INVALID_ARGUMENT", "CONFLICT",  "UNAVAILABLE",
    "TIMEOUT",     "INTERNAL",   "UNSUPPORTED",      "CANCELLED", "PAYLOAD_TOO_LARGE",
};

}  // namespace

std::string_view wireString(BusErrorCode code) {
    return wireStrings.at(static_cast<std::size_t>(code));
}

std::optional<BusErrorCode> busErrorCodeFromWire(std::string_view wire) {
    for (std::size_t i = 0; i < wireStrings.size(); ++i)
        if (wireStrings[i] == wire) return allBusErrorCodes[i];
    return std::nullopt;
}

}  // namespace tamzil::bus
