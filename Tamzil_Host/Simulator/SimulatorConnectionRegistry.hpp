// The open WebRTC screen connections by connection id.
#pragma once

#include "Tamzil_Host/Simulator/SimulatorRegistry.hpp"
#include "Tamzil_Host/Simulator/SimulatorWebRTCConnection.hpp"

namespace tamzil::host {

// The lock is never held while a connection is called.
class SimulatorConnectionRegistry : public SimulatorRegistry<SimulatorWebRTCConnection> {
public:
    // Takes every connection out, then closes each in map order.
    void closeAll() {
        for (const auto& connection : takeAll()) connection->close();
    }
};

}  // namespace tamzil::host
