// What the simulator tool prints, read into the wire's sessions: the device listing, the screen facts, the order.
#pragma once

#include "tamzil/v1/simulator/simulator.pb.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::host {

// A booted device's screen in pixels; made only when both sizes are positive.
struct SimulatorDeviceScreen {
    std::int32_t widthPx = 0;
    std::int32_t heightPx = 0;

    static std::optional<SimulatorDeviceScreen> of(const v1::simulator::SimulatorSession& session);
};

struct SimulatorScreenFacts {
    std::int32_t widthPx = 0;
    std::int32_t heightPx = 0;
    double scale = 0;
};

class SimulatorListing {
public:
    // The devices of `simctl list devices available --json`, unsorted, without screen facts;
    // nullopt when the document does not decode (no "devices", or an entry missing a required key).
    static std::optional<std::vector<v1::simulator::SimulatorSession>> parseDevices(std::string_view json,
                                                                                  bool bootedOnly);
    static v1::simulator::SimulatorState stateOf(std::string_view stateText);
    // The runtime identifier without Apple's prefix, dashes as blanks ("iOS 26 0").
    static std::string runtimeDisplayName(std::string_view identifier);
    // The largest display mode of `simctl io <udid> enumerate` and the largest UI scale.
    static SimulatorScreenFacts parseScreenFacts(std::string_view output);
    // Booted first, then runtimes in descending text order, then names ascending; stable.
    static void sort(std::vector<v1::simulator::SimulatorSession>& sessions);
};

}  // namespace tamzil::host
