// The launch step that makes this host the only one serving its home.
#pragma once

#include "Platform/Instances/HostHomeClaim.hpp"
#include "Platform/Instances/RunningInstances.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace tamzil::host {

// Makes sure only one host serves a home: the one that holds the home's claim (its lock). A newly
// launched host ends the host that holds it (whichever build that one runs from) and takes it
// before it starts its own services. Order decides, not a scan: only the holder is ended, so a host
// still in its own takeover, which holds nothing, is never ended by another; of hosts started at
// once, each that finds the claim taken ends its holder, until one holds it and the rest have ended.
class InstanceTakeover {
public:
    static constexpr std::chrono::milliseconds waitLimit{6000};
    // How often the lock and the hosts are looked at again while no host is seen to hold it.
    static constexpr std::chrono::milliseconds recheckInterval{50};
    // Holders ended at most by one start: hosts started at the same moment may take the claim
    // one after the other before one keeps it.
    static constexpr int claimRounds = 8;

    // Takes the claim; while a host of the home holds it, asks that host to quit, waits up to
    // `limit` for it to end, forces it if it has not, and takes the claim again. A holder that is
    // none of the hosts (no host of this user, program and mount namespace) is waited for up to
    // `limit`, then left alone: one error line, and this host serves without the claim. deviceId: this host's device id, for the log.
    static void run(platform::RunningInstances& instances, platform::HostHomeClaim& claim, RemoteLogger& logger,
                    const std::string& deviceId, std::chrono::milliseconds limit = waitLimit);

private:
    // The host that holds the claim, if a host does.
    static std::optional<platform::RunningHost> holder(platform::RunningInstances& instances);
    // Returns once the host has ended, forced after the limit.
    static void end(platform::RunningInstances& instances, const platform::RunningHost& host, RemoteLogger& logger,
                    const std::string& deviceId, std::chrono::milliseconds limit);
};

}  // namespace tamzil::host
