// The other running copies of this program, as /proc shows them, and the signals that end them.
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

// Copies found through /proc: processes of this user in this process's mount namespace that run
// our executable's file, or one of the program's other executables (the same device and inode),
// or a file that stood at that path and has since been replaced or removed (a rebuild relinks it
// under the running copy). A zombie counts as terminated.
class ProcRunningInstances final : public RunningInstances {
public:
    // The running executable by default.
    explicit ProcRunningInstances(std::filesystem::path executable = {}, std::filesystem::path procRoot = "/proc");
    // A process of this executable is a copy too (the program's windowed build beside it).
    void alsoCount(std::filesystem::path executable) { executables_.push_back(std::move(executable)); }

    std::vector<pid_t> others() override;
    bool hasTerminated(pid_t pid) override;
    void terminate(pid_t pid) override;
    void forceTerminate(pid_t pid) override;

private:
    std::vector<std::filesystem::path> executables_;
    std::filesystem::path procRoot_;
};

}  // namespace tamzil::platform
