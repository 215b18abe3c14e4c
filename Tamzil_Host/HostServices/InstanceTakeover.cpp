// Ends the host that holds this home's claim at launch, and takes the claim.
#include "Tamzil_Host/HostServices/InstanceTakeover.hpp"

#include <thread>
#include <vector>

namespace tamzil::host {

void InstanceTakeover::run(platform::RunningInstances& instances, platform::HostHomeClaim& claim, RemoteLogger& logger,
                           const std::string& deviceId, std::chrono::milliseconds limit) {
    // A holder no scan shows may be ending (its descriptor still held by a child between its
    // fork and its exec): it is waited for up to the limit before this host serves beside it.
    auto unseenSince = std::optional<std::chrono::steady_clock::time_point>();
    for (int round = 0; round < claimRounds;) {
        if (claim.take()) return;
        const auto serving = holder(instances);
        if (serving) {
            unseenSince.reset();
            end(instances, *serving, logger, deviceId, limit);
            ++round;
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!unseenSince) unseenSince = now;
        if (now - *unseenSince >= limit) break;
        std::this_thread::sleep_for(recheckInterval);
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
