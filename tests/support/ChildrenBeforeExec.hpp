// The test program's children that the spawner made and that have not reached their program yet, and whether one was reaped.
#pragma once

#include "Tamzil_Host/Processes/ProcessTree.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tamzil::testing {

// They still bear the spawner's name: a child held in its folder or exec is one of them.
inline std::vector<pid_t> childrenBeforeTheirExec() {
    std::vector<pid_t> found;
    for (const pid_t child : host::ProcessTree::descendants(::getpid())) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "tamzil-spawner") found.push_back(child);
    }
    return found;
}

// Whether the pid names no process, not even a zombie: its child was reaped.
inline bool reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

}  // namespace tamzil::testing
