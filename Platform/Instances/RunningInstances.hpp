#pragma once

#include <filesystem>
#include <sys/types.h>
#include <vector>

namespace tamzil::platform {

// The other running copies of this program, and the ways to end them.
class RunningInstances {
public:
    virtual ~RunningInstances() = default;
    // Every other live copy, leaving out this process.
    virtual std::vector<pid_t> others() = 0;
    virtual bool hasTerminated(pid_t pid) = 0;
    // The polite request, which the other copy may answer with its own shut-down.
    virtual void terminate(pid_t pid) = 0;
    virtual void forceTerminate(pid_t pid) = 0;
};

// Copies found through /proc: processes of this user whose executable is the
// same file as ours. A zombie counts as terminated.
class ProcRunningInstances final : public RunningInstances {
public:
    // The running executable by default.
    explicit ProcRunningInstances(std::filesystem::path executable = {}, std::filesystem::path procRoot = "/proc");

    std::vector<pid_t> others() override;
    bool hasTerminated(pid_t pid) override;
    void terminate(pid_t pid) override;
    void forceTerminate(pid_t pid) override;

private:
    std::filesystem::path executable_;
    std::filesystem::path procRoot_;
};

}  // namespace tamzil::platform
