// The launch step that makes this host the only one serving its home.
#pragma once

#include "Platform/Instances/HostHomeClaim.hpp"
#include "Platform/Instances/RunningInstances.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace tamzil::host {

// Makes sure only one host serves a home: the one that holds the home's claim. The claim is the
// home's mark in the user's own folder of marks (`HostHomeClaim`), which no other user and no
// program that does not know it holds; where that folder cannot be used, the home's lock. A newly
// launched host ends the host that holds the claim (whichever build that one runs from, and
// a host holding only the lock, as a build before the mark does) and takes it before it starts
// its own services. Order decides, not a scan: only a holder is ended, and a holder ends no one
// but a host that holds the lock alone, so a host still in its own takeover, which holds
// nothing, is never ended by another; of hosts started at once, each that finds the claim
// taken ends its holder, however many they are, until one holds it and the rest have ended.
// The lock is taken beside the mark; a process that is no host holding it is named once, and
// the host serves under the mark and takes the lock once that process lets it go. A host that
// still serves once the claim is taken holds a lock file removed or replaced since it opened it
// (a clean-up of the state folder, a restore): it is ended too.
class InstanceTakeover {
public:
    static constexpr std::chrono::milliseconds waitLimit{6000};
    // How often the claim and the hosts are looked at again while no host is seen to hold it.
    static constexpr std::chrono::milliseconds recheckInterval{50};
    // How often a host serving under the mark alone tries for the lock again.
    static constexpr std::chrono::milliseconds lockRetryInterval{1000};

    // Takes the claim; while a host of the home holds it, asks that host to quit, waits up to
    // `limit` for it to end, forces it if it has not, and takes the claim again. A holder that is
    // none of the hosts (no host of this user, program and mount namespace) is waited for up to
    // `limit`, then left alone: one error line, and this host serves without the claim; so is a
    // host that even forced has not ended. deviceId: this host's device id, for the log.
    static void run(platform::RunningInstances& instances, platform::HostHomeClaim& claim, RemoteLogger& logger,
                    const std::string& deviceId, std::chrono::milliseconds limit = waitLimit);
    // For a host serving under the mark alone: takes the lock if it is free now, and says so.
    static bool retakeLock(platform::HostHomeClaim& claim, RemoteLogger& logger);

private:
    // The mark, or the lock where no mark can be held.
    static bool takeClaim(platform::HostHomeClaim& claim);
    // With the mark held: ends a host that holds the lock, and takes it; names once a holder that is no host.
    static void takeLockBesideMark(platform::RunningInstances& instances, platform::HostHomeClaim& claim,
                                   RemoteLogger& logger, const std::string& deviceId, std::chrono::milliseconds limit);
    // With the claim taken: ends every host that still serves through a former lock file of the home.
    static void endHoldersOfFormerFiles(platform::RunningInstances& instances, RemoteLogger& logger,
                                        const std::string& deviceId, std::chrono::milliseconds limit);
    // The host that holds the claim or the lock, if a host does.
    static std::optional<platform::RunningHost> holder(platform::RunningInstances& instances);
    // Returns once the host has ended (true), forced after the limit, or the limit has passed again (false).
    static bool end(platform::RunningInstances& instances, const platform::RunningHost& host, RemoteLogger& logger,
                    const std::string& deviceId, std::chrono::milliseconds limit);
};

}  // namespace tamzil::host
