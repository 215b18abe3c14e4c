// The processes below one process, each held through a pidfd taken as it was listed, for the quit's ends.
#pragma once

#include "Platform/Processes/ProcessHandle.hpp"

#include <sys/types.h>

#include <vector>

namespace tamzil::host {

// What the quit ends: every process below the host by parent link. The host is its descendants'
// subreaper from its start (AdoptedChildReaper), so what they detached (a setsid, a daemon's
// double fork) comes back below it rather than to init, and nothing else is: a process of the
// user that did not descend from the host (a user service, one another terminal started) is
// never listed, whatever its environment holds. Each is held through a pidfd opened as it is
// listed and kept only when a listing after that still finds it below and it did not begin
// before the ancestor: its pid cannot then be another's, and every signal goes through the pidfd,
// so none reaches a process that took a listed pid after its own had ended.
class HeldDescendants {
public:
    // The ancestor itself, pid 1 and the host's own group are never listed.
    static HeldDescendants list(pid_t ancestor);

    // The signal to each held process that has not ended, through its pidfd.
    void signal(int signal) const;
    // Lets go of the ended ones; true when none is left.
    bool allEnded();
    std::vector<pid_t> pids() const;

private:
    std::vector<platform::ProcessHandle> held_;
};

}  // namespace tamzil::host
