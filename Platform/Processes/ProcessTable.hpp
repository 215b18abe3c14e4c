// The kernel's process table and another process's environment block, read from /proc.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tamzil::platform {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parentPid = 0;
};

// Every process /proc lists, in ascending pid order; empty when /proc cannot be read.
// A process that ends while the table is read is left out.
std::vector<ProcessEntry> readProcessTable();

// The pids /proc lists, in ascending order, from the folder's names alone: no file of any
// process is read, so none that holds its own entries (one in its exec) can hold the listing.
std::vector<pid_t> listProcessIds();

struct ProcessGroupMember {
    pid_t pid = 0;
    // When it started, in clock ticks since boot (as /proc gives it).
    unsigned long long startTicks = 0;
};

// Every process of the process group, as /proc lists them now; empty when none (or no /proc).
std::vector<ProcessGroupMember> readProcessGroup(pid_t groupId);

// The time since boot (suspended time included) in the clock ticks /proc gives start times in.
unsigned long long bootTicksNow();

// When the process started, in clock ticks since boot; nullopt when it is gone.
std::optional<unsigned long long> processStartTicks(pid_t pid);

// The user id that owns the process, or nullopt when it is gone.
std::optional<uid_t> processOwner(pid_t pid);

// The raw environment block of a process (NUL-separated "key=value" strings);
// empty when it cannot be read (another user's process, a kernel thread, gone).
std::string readEnvironmentBlock(pid_t pid);

}  // namespace tamzil::platform
