// The other running hosts of this home, as /proc shows them, and the signals that end them.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamzil::platform {

// The other running hosts of this host's home, and the ways to end them.
class RunningInstances {
public:
    virtual ~RunningInstances() = default;
    // Every other live host of the home, leaving out this process.
    virtual std::vector<pid_t> others() = 0;
    virtual bool hasTerminated(pid_t pid) = 0;
    // The polite request, which the other host may answer with its own shut-down.
    virtual void terminate(pid_t pid) = 0;
    virtual void forceTerminate(pid_t pid) = 0;
};

// Hosts found through /proc. A process is another host of this home when all four hold:
// - it runs as this user;
// - it is in this process's mount namespace (paths name the same files only within one);
// - its executable's file name is one of the host's program names, whatever folder (build) it
//   runs from; a file replaced or removed since it started (a rebuild relinks it under the
//   running copy) counts by the name it had;
// - it holds the home's claim file (`HostHomeClaim`) open, the same file by device and inode,
//   which every host opens at its start, so homes reached through links are one home.
// A zombie counts as terminated.
class ProcRunningInstances final : public RunningInstances {
public:
    ProcRunningInstances(std::filesystem::path homeClaimFile, std::vector<std::string> programNames,
                         std::filesystem::path procRoot = "/proc");

    std::vector<pid_t> others() override;
    bool hasTerminated(pid_t pid) override;
    void terminate(pid_t pid) override;
    void forceTerminate(pid_t pid) override;

private:
    bool runsAHostProgram(const std::filesystem::path& process) const;

    std::filesystem::path homeClaimFile_;
    std::vector<std::string> programNames_;
    std::filesystem::path procRoot_;
};

}  // namespace tamzil::platform
