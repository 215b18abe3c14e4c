// The machine's process tree: listing, descendants, ending a whole tree, and another process's environment.
#pragma once

#include "Platform/Processes/ProcessHandle.hpp"
#include "Platform/Processes/ProcessTable.hpp"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::host {

// Stateless operations callable from any thread; none of them throws or logs.
class ProcessTree {
public:
    static constexpr std::chrono::milliseconds killSweepDelay{1'500};
    // The sweep's wait on the timer clock, for a test that holds it.
    static constexpr const char* killSweepWaitName = "process kill sweep";

    // Every process with its parent, in the kernel's (pid) order; empty on failure.
    static std::vector<platform::ProcessEntry> table();
    static std::vector<pid_t> allPids();
    // Every process below pid in the parent relation, depth first with the last
    // child of each process first; pid itself is not included, nor this process's
    // child spawner (platform::ChildSpawner), which no sweep ends.
    static std::vector<pid_t> descendants(pid_t pid);
    // SIGTERM to the descendants, then the pid, then the process group it leads;
    // 1.5 s later SIGKILL to those of the same list still alive. Returns at once.
    // Refuses pid 0, 1, the host itself, its spawner and the host's own process group.
    static void killTree(pid_t pid);
    // The same for a process found earlier: it is signalled, now and at the sweep, through its
    // pidfd, its descendants through pidfds taken as they are listed (by pid only where none can
    // be had), and its descendants and group only while it has not ended, so that nothing
    // reaches a process that took a pid since. An invalid handle ends nothing.
    static void killTree(std::shared_ptr<const platform::ProcessHandle> process);
    // Ends the process group the pid leads: SIGKILL to the leader at once (a
    // shell running a command list would go on to its next command once the
    // current one died), SIGTERM to the rest of the group, and 1.5 s later
    // SIGKILL to whatever of the group is left. Returns at once; refuses the
    // same pids as killTree.
    static void endGroup(pid_t leader);
    // Makes what the delayed sweeps run on (a thread and its reactor's descriptors), so that
    // a kill at the descriptor limit needs nothing new; the program calls it at start. A sweep
    // that cannot be scheduled all the same sends its SIGKILLs at once.
    static void prepareKillSweeps();
    // Sends the signal to the process group the pid leads, refusing the same pids as killTree.
    static void signalGroup(pid_t pid, int signal);
    // The environment of another process; empty when it cannot be read.
    static std::map<std::string, std::string> environment(pid_t pid);
    // Parses a NUL-separated environment block: empty strings, strings that are
    // not UTF-8 or hold no "=" are skipped; a later key replaces an earlier one.
    static std::map<std::string, std::string> parseEnvironmentBlock(const std::string& block);

    // Whether signals to this pid (or the group it leads) are refused.
    static bool isProtected(pid_t pid);
};

}  // namespace tamzil::host
