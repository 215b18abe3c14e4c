// Ends the other hosts of this home at launch and takes the home's claim.
#include "Tamzil_Host/HostServices/InstanceTakeover.hpp"

#include <algorithm>
#include <thread>

namespace tamzil::host {

void InstanceTakeover::defaultPause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void InstanceTakeover::run(platform::RunningInstances& instances, platform::HostHomeClaim& claim, RemoteLogger& logger,
                           const std::string& deviceId, const Pause& pause) {
    for (int round = 1;; ++round) {
        const bool endedSome = endOthers(instances, logger, deviceId, pause);
        if (claim.take()) return;
        if (!endedSome || round == claimRounds) break;
    }
    logger.log("error", "app", "another process holds this home's host lock — serving beside it",
               {{"file", claim.file().string()}});
}

void InstanceTakeover::awaitEnd(platform::RunningInstances& instances, const std::vector<pid_t>& pids, const Pause& pause) {
    const auto allTerminated = [&] {
        return std::all_of(pids.begin(), pids.end(), [&](pid_t pid) { return instances.hasTerminated(pid); });
    };
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (allTerminated()) break;
        pause(checkInterval);
    }
}

bool InstanceTakeover::endOthers(platform::RunningInstances& instances, RemoteLogger& logger, const std::string& deviceId,
                                 const Pause& pause) {
    const auto others = instances.others();
    if (others.empty()) return false;
    logger.log("warning", "app", "another host instance is running — taking over",
               {{"count", others.size()}, {"pids", others}, {"device", deviceId}});
    for (const pid_t pid : others) instances.terminate(pid);

    awaitEnd(instances, others, pause);
    for (const pid_t pid : others) {
        if (instances.hasTerminated(pid)) continue;
        logger.log("error", "app", "instance did not quit in time — forcing",
                   {{"pid", pid}, {"timeout", std::chrono::duration<double>(waitLimit).count()}});
        instances.forceTerminate(pid);
    }
    // A forced host lets go of the claim only once it is gone.
    awaitEnd(instances, others, pause);
    return true;
}

}  // namespace tamzil::host
