// Whether the host may still start processes: shut once its quit ends its children.
#pragma once

#include <sys/types.h>

namespace tamzil::platform {

// The quit ends every process below the host by looking for them; one started after its last
// look would outlive it. Every spawn asks before it starts a child, and again once the child
// exists: a child made while the gate shut is ended by its own spawner. Either the spawner sees
// the gate shut, or its child already exists when the quit looks (both sides order on one
// sequentially consistent flag).
class SpawnGate {
public:
    // For good, from any thread.
    static void shut();
    static bool isShut();
    // After a child was made: true when it may run on; false when the gate shut meanwhile, and the
    // child then has SIGKILL (its spawner still reaps it as any other). Either way the child is
    // noted as the spawner's to reap (OwnChildren).
    static bool admit(pid_t child);
};

}  // namespace tamzil::platform
