// The launch step that makes this host the only one serving its home.
#pragma once

#include "Platform/Instances/HostHomeClaim.hpp"
#include "Platform/Instances/RunningInstances.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tamzil::host {

// Makes sure only one host serves a home: a newly launched host ends every other host of its
// home (whichever build it runs from) before it starts its own services, then holds the home's
// claim while it runs.
class InstanceTakeover {
public:
    static constexpr std::chrono::milliseconds waitLimit{6000};
    static constexpr std::chrono::milliseconds checkInterval{100};
    // Rounds of ending and claiming: a host started at the same moment may take the claim first.
    static constexpr int claimRounds = 3;
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // Asks the others to quit, waits up to 6 s in 0.1 s steps, forces those still running, then
    // takes the claim; a host that took it meanwhile is ended the same way. A holder that is none
    // of the others (no host of this user, program and mount namespace) is left alone: one error
    // line, and this host serves without the claim. deviceId: this host's device id, for the log.
    static void run(platform::RunningInstances& instances, platform::HostHomeClaim& claim, RemoteLogger& logger,
                    const std::string& deviceId, const Pause& pause = defaultPause);

private:
    // False when there was no other host to end.
    static bool endOthers(platform::RunningInstances& instances, RemoteLogger& logger, const std::string& deviceId,
                          const Pause& pause);
    // Returns once every one has ended, or after waitLimit.
    static void awaitEnd(platform::RunningInstances& instances, const std::vector<pid_t>& pids, const Pause& pause);
    static void defaultPause(std::chrono::milliseconds duration);
};

}  // namespace tamzil::host
