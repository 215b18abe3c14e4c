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
    for (;;) {
        if (takeClaim(claim)) break;
        const auto serving = holder(instances);
        if (serving) {
            unseenSince.reset();
            if (end(instances, *serving, logger, deviceId, limit)) continue;
            // Not ended even forced: nothing more this host can do about it.
            takeClaim(claim);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!unseenSince) unseenSince = now;
        if (now - *unseenSince >= limit) break;
        std::this_thread::sleep_for(recheckInterval);
    }
    if (claim.holdsMark()) takeLockBesideMark(instances, claim, logger, deviceId, limit);
    if (claim.holdsMark() || claim.held()) return endHoldersOfFormerFiles(instances, logger, deviceId, limit);
    const bool marked = claim.marksUsable();
    logger.log("error", "app",
               marked ? "another process holds this home's mark — serving beside it"
                      : "another process holds this home's host lock — serving beside it",
               {{"file", (marked ? claim.markFile() : claim.file()).string()}});
}

bool InstanceTakeover::retakeLock(platform::HostHomeClaim& claim, RemoteLogger& logger) {
    if (claim.held()) return true;
    if (!claim.take()) return false;
    logger.log("info", "app", "took this home's host lock", {{"file", claim.file().string()}});
    return true;
}

bool InstanceTakeover::takeClaim(platform::HostHomeClaim& claim) {
    return claim.marksUsable() ? claim.takeMark() : claim.take();
}

void InstanceTakeover::takeLockBesideMark(platform::RunningInstances& instances, platform::HostHomeClaim& claim,
                                          RemoteLogger& logger, const std::string& deviceId, std::chrono::milliseconds limit) {
    while (!claim.take()) {
        // With the mark this host's, a host that serves holds the lock alone.
        const auto serving = holder(instances);
        if (serving && end(instances, *serving, logger, deviceId, limit)) continue;
        if (serving) return;
        LogMetadata details = {{"file", claim.file().string()}};
        if (const auto taker = instances.lockHolder()) {
            details["pid"] = taker->pid;
            details["command"] = taker->command;
        }
        logger.log("warning", "app",
                   "a process that is no host holds this home's host lock — serving under the home's mark, and taking "
                   "the lock once it is let go",
                   details);
        return;
    }
}

void InstanceTakeover::endHoldersOfFormerFiles(platform::RunningInstances& instances, RemoteLogger& logger,
                                               const std::string& deviceId, std::chrono::milliseconds limit) {
    // With the claim this host's, a host still seen serving holds a lock file of the home that is
    // no longer at its name (removed or replaced since it opened it): a claim no later host can
    // meet, so it is ended as a holder is.
    while (const auto serving = holder(instances))
        if (!end(instances, *serving, logger, deviceId, limit)) return;
}

std::optional<platform::RunningHost> InstanceTakeover::holder(platform::RunningInstances& instances) {
    for (auto& host : instances.others())
        if (host.servesHome) return std::move(host);
    return std::nullopt;
}

bool InstanceTakeover::end(platform::RunningInstances& instances, const platform::RunningHost& host, RemoteLogger& logger,
                           const std::string& deviceId, std::chrono::milliseconds limit) {
    logger.log("warning", "app", "another host instance is running — taking over",
               {{"count", 1}, {"pids", std::vector<pid_t>{host.pid}}, {"device", deviceId}});
    instances.terminate(host);
    if (instances.awaitEnd(host, limit)) return true;
    logger.log("error", "app", "instance did not quit in time — forcing",
               {{"pid", host.pid}, {"timeout", std::chrono::duration<double>(limit).count()}});
    instances.forceTerminate(host);
    // A forced host lets go of the claim only once it is gone.
    return instances.awaitEnd(host, limit);
}

}  // namespace tamzil::host
