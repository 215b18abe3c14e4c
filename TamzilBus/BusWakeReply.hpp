#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::bus {

// The answer to a wake request on wake.<user>.<device>.
struct BusWakeReply {
    bool accepted = false;
    bool online = false;
    std::optional<std::string> reason;

    // Requires "accepted" and "online" as booleans; "reason" may be absent or null.
    static std::optional<BusWakeReply> decode(std::string_view payload);

    // The wake request body {"waitMs": .., "eventHint": ..}.
    static std::string requestBody(std::int64_t waitMs, std::string_view eventHint);
};

}  // namespace tamzil::bus
