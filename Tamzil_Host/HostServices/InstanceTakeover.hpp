#pragma once

#include "Platform/Instances/RunningInstances.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace tamzil::host {

// Makes sure only one copy of the host serves this machine: a newly launched
// host ends every other running copy before it starts its own services.
class InstanceTakeover {
public:
    static constexpr std::chrono::milliseconds waitLimit{6000};
    static constexpr std::chrono::milliseconds checkInterval{100};
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // Asks the others to quit, waits up to 6 s in 0.1 s steps, then forces
    // those still running. deviceId: this host's device id, for the log.
    static void run(platform::RunningInstances& instances, RemoteLogger& logger, const std::string& deviceId,
                    const Pause& pause = defaultPause);

private:
    static void defaultPause(std::chrono::milliseconds duration);
};

}  // namespace tamzil::host
