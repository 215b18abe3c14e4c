#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tamzil::bus {

// The wire error code carried in "X-Error-Code". Declaration order is fixed.
enum class BusErrorCode {
    notFound,
    permission,
    invalidArgument,
    conflict,
    unavailable,
    timeout,
    internalError,
    unsupported,
    cancelled,
    payloadTooLarge,
};

inline constexpr std::array<BusErrorCode, 10> allBusErrorCodes = {
    BusErrorCode::notFound,     BusErrorCode::permission,    BusErrorCode::invalidArgument,
    BusErrorCode::conflict,     BusErrorCode::unavailable,   BusErrorCode::timeout,
    BusErrorCode::internalError, BusErrorCode::unsupported,  BusErrorCode::cancelled,
    BusErrorCode::payloadTooLarge,
};

std::string_view wireString(BusErrorCode code);

// Exact, case-sensitive match of a wire string only.
std::optional<BusErrorCode> busErrorCodeFromWire(std::string_view wire);

}  // namespace tamzil::bus
