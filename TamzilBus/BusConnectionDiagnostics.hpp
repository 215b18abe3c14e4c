#pragma once

#include "TamzilBus/BusConnectionState.hpp"

#include <cstdint>

namespace tamzil::bus {

// A snapshot of the connection, taken on demand.
struct BusConnectionDiagnostics {
    BusConnectionState state = BusConnectionState::idle();
    std::int64_t generation = 0;
    std::int64_t transportFailureStreak = 0;
    bool stopped = false;

    friend bool operator==(const BusConnectionDiagnostics&, const BusConnectionDiagnostics&) = default;
};

}  // namespace tamzil::bus
