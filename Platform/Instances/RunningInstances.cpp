// Finds the other running hosts of this home through /proc and ends them by signal.
#include "Platform/Instances/RunningInstances.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tamzil::platform {

namespace {

bool isNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The state letter of /proc/<pid>/stat, after the command in parentheses.
char processState(const std::filesystem::path& procRoot, pid_t pid) {
    std::ifstream in(procRoot / std::to_string(pid) / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return '?';
    return stat[close + 2];
}

bool instancesSameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::optional<struct stat> instancesStat(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// The kernel marks the link of a process whose executable was unlinked (replaced by a rename or a
// relink, or removed) with this suffix after the path it was started from.
constexpr std::string_view instancesUnlinkedMark = " (deleted)";

// The path the process's executable was started from: the link, less the kernel's unlinked mark
// unless a file of the marked name is the running image (a program truly called "<name> (deleted)").
std::optional<std::filesystem::path> instancesStartedFrom(const std::filesystem::path& process) {
    std::error_code error;
    const std::string link = std::filesystem::read_symlink(process / "exe", error).string();
    const auto image = instancesStat(process / "exe");
    if (error || !image) return std::nullopt;
    if (link.size() <= instancesUnlinkedMark.size() || !link.ends_with(instancesUnlinkedMark)) return link;
    const auto named = instancesStat(link);
    if (named && instancesSameFile(*named, *image)) return link;
    return link.substr(0, link.size() - instancesUnlinkedMark.size());
}

// True when one of the process's descriptors is open on the file.
bool instancesHoldsOpen(const std::filesystem::path& process, const struct stat& file) {
    std::error_code error;
    for (const auto& descriptor : std::filesystem::directory_iterator(process / "fd", error)) {
        // stat follows the descriptor's link to the open file itself, opening nothing.
        const auto target = instancesStat(descriptor.path());
        if (target && instancesSameFile(*target, file)) return true;
    }
    return false;
}

}  // namespace

ProcRunningInstances::ProcRunningInstances(std::filesystem::path homeClaimFile, std::vector<std::string> programNames,
                                           std::filesystem::path procRoot)
    : homeClaimFile_(std::move(homeClaimFile)), programNames_(std::move(programNames)), procRoot_(std::move(procRoot)) {}

bool ProcRunningInstances::runsAHostProgram(const std::filesystem::path& process) const {
    const auto started = instancesStartedFrom(process);
    if (!started) return false;
    const auto name = started->filename().string();
    return std::find(programNames_.begin(), programNames_.end(), name) != programNames_.end();
}

std::vector<pid_t> ProcRunningInstances::others() {
    std::vector<pid_t> found;
    std::error_code error;
    const pid_t self = ::getpid();
    const uid_t user = ::getuid();
    // Paths name files only within a mount namespace: a process in a container may run another
    // program of the same name, and the " (deleted)" mark says nothing of a file we cannot see.
    const auto ownNamespace = instancesStat(procRoot_ / "self" / "ns" / "mnt");
    const auto claimFile = instancesStat(homeClaimFile_);
    if (!ownNamespace || !claimFile) return found;
    for (const auto& entry : std::filesystem::directory_iterator(procRoot_, error)) {
        const std::string name = entry.path().filename().string();
        if (!isNumber(name)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        struct stat owner {};
        // Only this user's hosts: another user's host is not ours to end.
        if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != user) continue;
        const auto processNamespace = instancesStat(entry.path() / "ns" / "mnt");
        if (!processNamespace || !instancesSameFile(*processNamespace, *ownNamespace)) continue;
        if (!runsAHostProgram(entry.path()) || !instancesHoldsOpen(entry.path(), *claimFile)) continue;
        if (!hasTerminated(pid)) found.push_back(pid);
    }
    return found;
}

bool ProcRunningInstances::hasTerminated(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const char state = processState(procRoot_, pid);
    return state == 'Z' || state == 'X' || state == '?';
}

void ProcRunningInstances::terminate(pid_t pid) { ::kill(pid, SIGTERM); }

void ProcRunningInstances::forceTerminate(pid_t pid) { ::kill(pid, SIGKILL); }

}  // namespace tamzil::platform
