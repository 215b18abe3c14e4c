// The host as its descendants' subreaper, from its start, and the reaping of the children it adopts that way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <utility>
#include <vector>

namespace tamzil::host {

// A process that a descendant of the host detached (a setsid and fork, a daemon's double fork)
// is handed to the host when its parent ends, so the quit finds it below the host
// (HeldDescendants) and ends it, and finds nothing that did not descend from the host. No spawn
// of the host waits for such a child, so its end would leave a zombie (one of the user's
// processes, as its limit counts them) until the quit: a look now and then reaps each ended child
// that no spawn of the host named as its own (platform::OwnChildren) and that the look before
// found ended too, so that a spawn has a whole interval to name its child, and a library that
// waits for one it made itself has had its chance. Looks come only while some child has ended
// unreaped: at rest nothing reads the process table.
class AdoptedChildReaper {
public:
    static constexpr std::chrono::seconds lookInterval{10};

    // Makes this process its descendants' subreaper and starts the looks on a thread of their own;
    // the program calls it at its start, before it starts any child. Once a process.
    static void startForProcess();
    // The subreaper part alone; for what must not lose an orphan before the looks start.
    static void becomeSubreaper();

    // One look; returns the pids it reaped.
    std::vector<pid_t> look();

private:
    // The unnamed ended children the last look found, with their start times.
    std::set<std::pair<pid_t, unsigned long long>> endedAtLastLook_;
};

}  // namespace tamzil::host
