// One frame waiting in a lane of the bus connection.
#pragma once

#include "TamzilBus/BusAudience.hpp"
#include "TamzilBus/NatsClient.hpp"

#include <optional>
#include <string>

namespace tamzil::bus {

struct BusLaneFrame {
    std::string subject;
    std::string payload;
    std::optional<NatsHeaders> headers;
    // Sent in the payload's place when the payload is more than the server takes.
    std::string substitute;
    BusAudience audience;
};

}  // namespace tamzil::bus
