// Whom a frame waiting in a lane is for: the host's rule asks again, as the frame leaves, whether it may still go.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace tamzil::bus {

struct BusAudience {
    // The right the frame rides on, recorded when the host granted it.
    enum class Grant : std::uint8_t {
        // Asked of nobody: the frame goes.
        none,
        // Made for the device on its own trust (its queue items, the streams its calls opened).
        device,
        // A stream granted to a call on the service lane, whose subject names the device.
        serviceCall,
    };
    Grant grant = Grant::none;
    std::string device;

    static BusAudience ofDevice(std::string device) { return {Grant::device, std::move(device)}; }
    static BusAudience ofServiceCall(std::string device) { return {Grant::serviceCall, std::move(device)}; }
};

// Asked on the connection's strand each time a frame with an audience is about to leave a
// lane, after a wait for the connection or a retry as well: false drops the frame unsent.
// It must answer at once (no disk, no wait).
using BusAudienceCheck = std::function<bool(const BusAudience& audience, const std::string& subject)>;

}  // namespace tamzil::bus
