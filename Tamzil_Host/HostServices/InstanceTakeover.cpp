#include "Tamzil_Host/HostServices/InstanceTakeover.hpp"

#include <algorithm>
#include <thread>

namespace tamzil::host {

void InstanceTakeover::defaultPause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void InstanceTakeover::run(platform::RunningInstances& instances, RemoteLogger& logger, const std::string& deviceId,
                           const Pause& pause) {
    const auto others = instances.others();
    if (others.empty()) return;
    logger.log("warning", "app", "another host instance is running — taking over",
               {{"count", others.size()}, {"pids", others}, {"device", deviceId}});
    for (const pid_t pid : others) instances.terminate(pid);

    const auto allTerminated = [&] {
        return std::all_of(others.begin(), others.end(), [&](pid_t pid) { return instances.hasTerminated(pid); });
    };
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (allTerminated()) break;
        pause(checkInterval);
    }
    for (const pid_t pid : others) {
        if (instances.hasTerminated(pid)) continue;
        logger.log("error", "app", "instance did not quit in time — forcing",
                   {{"pid", pid}, {"timeout", std::chrono::duration<double>(waitLimit).count()}});
        instances.forceTerminate(pid);
    }
}

}  // namespace tamzil::host
