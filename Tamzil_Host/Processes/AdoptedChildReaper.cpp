// Reaps the ended children the host adopted as its descendants' subreaper.
#include "Tamzil_Host/Processes/AdoptedChildReaper.hpp"

#include "Platform/Processes/OwnChildren.hpp"
#include "Platform/Processes/ProcessTable.hpp"
#include "Tamzil_Host/Processes/ChildReap.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace tamzil::host {

void AdoptedChildReaper::becomeSubreaper() {
    // The kernel hands an orphan to its nearest living ancestor that asked.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

namespace {

// Until some child of the host has ended and is not yet reaped (it stays so for whoever reaps it).
void waitForAnEndedChild() {
    for (;;) {
        siginfo_t ended{};
        if (::waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) == 0) return;
        if (errno == EINTR) continue;
        // No child at all: nothing can end before one is started; look again after a while.
        std::this_thread::sleep_for(AdoptedChildReaper::lookInterval);
    }
}

}  // namespace

void AdoptedChildReaper::startForProcess() {
    becomeSubreaper();
    // Never joined: it ends with the process. The looks read /proc, so they run on no loop; at
    // rest the thread waits in the kernel until a child has ended, and looks at nothing.
    std::thread([] {
        AdoptedChildReaper reaper;
        for (;;) {
            waitForAnEndedChild();
            std::this_thread::sleep_for(lookInterval);
            reaper.look();
        }
    }).detach();
}

std::vector<pid_t> AdoptedChildReaper::look() {
    platform::OwnChildren::forgetReaped();
    const pid_t self = ::getpid();
    std::vector<pid_t> reaped;
    std::set<std::pair<pid_t, unsigned long long>> endedNow;
    for (const auto& entry : ProcessTree::table()) {
        if (entry.parentPid != self || platform::OwnChildren::holds(entry.pid)) continue;
        // Left as it is: ended, the pid stays this child's until it is reaped.
        if (!ChildReap::hasEnded(entry.pid)) continue;
        const auto start = platform::processStartTicks(entry.pid);
        if (!start) continue;
        const std::pair<pid_t, unsigned long long> child{entry.pid, *start};
        if (endedAtLastLook_.count(child) == 0) {
            endedNow.insert(child);
            continue;
        }
        if (ChildReap::ifEnded(entry.pid).waitStatus) reaped.push_back(entry.pid);
    }
    endedAtLastLook_ = std::move(endedNow);
    return reaped;
}

}  // namespace tamzil::host
