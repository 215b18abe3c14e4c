// The children this process made itself, as its spawns name them, so that reaping what it adopted leaves them to their own waiters.
#pragma once

#include <sys/types.h>

namespace tamzil::platform {

// The host is the subreaper of its descendants, so a process one of them left behind becomes the
// host's child, and no one else reaps it. The host's own spawns reap their children themselves,
// through waitpid on the pid they were given; a child they made is named here (SpawnGate::admit
// does it for every spawn) so that the reaping of the adopted ones never takes one of theirs.
// A class guarded by one lock; no call touches a disk.
class OwnChildren {
public:
    static void note(pid_t child);
    static bool holds(pid_t child);
    // Forgets each noted one that is no child of this process any more (its spawner reaped it).
    static void forgetReaped();
};

}  // namespace tamzil::platform
