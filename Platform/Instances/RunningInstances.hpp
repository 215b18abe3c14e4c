// The other running hosts of this home, as /proc shows them, and the signals that end them.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamzil::platform {

// A host a scan found, reached through a descriptor of the process taken at the scan (a pidfd),
// so that no signal or wait after the scan reaches a process that took its pid since.
struct RunningHost {
    pid_t pid = -1;
    // It holds the home's lock or the home's mark (`HostHomeClaim`): this host serves the home.
    bool servesHome = false;
    // The pidfd; none where the kernel has no pidfds (before 5.3), and then the pid is used.
    UniqueDescriptor process;
};

// The process the kernel names as holding the home's lock, and the program it was started as.
struct LockHolder {
    pid_t pid = -1;
    std::string command;
};

// The other running hosts of this host's home, and the ways to end them.
class RunningInstances {
public:
    virtual ~RunningInstances() = default;
    // Every other live host of the home, leaving out this process and the children of this
    // process and of the hosts found that still run their parent's image: between its fork and
    // its exec a child looks like a host.
    virtual std::vector<RunningHost> others() = 0;
    virtual bool hasTerminated(const RunningHost& host) = 0;
    // Returns once the host has ended (true) or the limit has passed (false).
    virtual bool awaitEnd(const RunningHost& host, std::chrono::milliseconds limit) = 0;
    // The polite request, which the other host may answer with its own shut-down.
    virtual void terminate(const RunningHost& host) = 0;
    virtual void forceTerminate(const RunningHost& host) = 0;
    // The live process that took the lock on the home's file (its pid and the program it was
    // started as), as the kernel's lock table names it; none when the lock is free or its taker
    // has gone (a child it forked may hold it still).
    virtual std::optional<LockHolder> lockHolder() = 0;
};

// Hosts found through /proc. A process is another host of this home when all four hold:
// - it runs as this user;
// - it is in this process's mount namespace (paths name the same files only within one);
// - its executable's file name is one of the host's program names, whatever folder (build) it
//   runs from; a file replaced or removed since it started (a rebuild relinks it under the
//   running copy) counts by the name it had;
// - it holds the home's claim file (`HostHomeClaim`) open, the same file by device and inode,
//   which every host opens at its start, so homes reached through links are one home; or a
//   former claim file of the home's folder, removed or replaced since it opened it (the kernel
//   names it by its former path, the one that process reached it by: the folder that path names
//   is matched by device and inode, so a bind mount or a second mount of one export is the same
//   home); or the home's mark file.
// It serves the home when its descriptor of one of those files holds a lock (their fdinfo
// lists one): of a lock file, linked or not, or of the mark. A zombie counts as terminated.
class ProcRunningInstances final : public RunningInstances {
public:
    ProcRunningInstances(std::filesystem::path homeClaimFile, std::vector<std::string> programNames,
                         std::filesystem::path homeMarkFile = {}, std::filesystem::path procRoot = "/proc");

    std::vector<RunningHost> others() override;
    bool hasTerminated(const RunningHost& host) override;
    bool awaitEnd(const RunningHost& host, std::chrono::milliseconds limit) override;
    void terminate(const RunningHost& host) override;
    void forceTerminate(const RunningHost& host) override;
    std::optional<LockHolder> lockHolder() override;

private:
    bool runsAHostProgram(const std::filesystem::path& process) const;
    void signal(const RunningHost& host, int number) const;

    std::filesystem::path homeClaimFile_;
    std::vector<std::string> programNames_;
    std::filesystem::path homeMarkFile_;
    std::filesystem::path procRoot_;
};

}  // namespace tamzil::platform
