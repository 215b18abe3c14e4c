// Ends the host that holds this home's claim at launch, and takes the claim.
#include "Tamzil_Host/HostServices/InstanceTakeover.hpp"

#include <vector>

namespace tamzil::host {

void InstanceTakeover::run(platform::RunningInstances& instances, platform::HostHomeClaim& claim, RemoteLogger& logger,
                           const std::string& deviceId, std::chrono::milliseconds limit) {
    for (int round = 0; round < claimRounds; ++round) {
        if (claim.take()) return;
        const auto serving = holder(instances);
        // The holder may have let go between the two looks.
        if (!serving) break;
        end(instances, *serving, logger, deviceId, limit);
    }
    if (claim.take()) return;
    logger.log("error", "app", "another process holds this home's host lock — serving beside it",
               {{"file", claim.file().string()}});
}

std::optional<platform::RunningHost> InstanceTakeover::holder(platform::RunningInstances& instances) {
    for (auto& host : instances.others())
        if (host.servesHome) return std::move(host);
    return std::nullopt;
}

void InstanceTakeover::end(platform::RunningInstances& instances, const platform::RunningHost& host, RemoteLogger& logger,
                           const std::string& deviceId, std::chrono::milliseconds limit) {
    logger.log("warning", "app", "another host instance is running — taking over",
               {{"count", 1}, {"pids", std::vector<pid_t>{host.pid}}, {"device", deviceId}});
    instances.terminate(host);
    if (instances.awaitEnd(host, limit)) return;
    logger.log("error", "app", "instance did not quit in time — forcing",
               {{"pid", host.pid}, {"timeout", std::chrono::duration<double>(limit).count()}});
    instances.forceTerminate(host);
    // A forced host lets go of the claim only once it is gone.
    instances.awaitEnd(host, limit);
}

}  // namespace tamzil::host
