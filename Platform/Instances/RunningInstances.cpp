// Finds the other running copies of the program through /proc and ends them by signal.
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

// The kernel marks the link of a process whose executable was unlinked (replaced by a rename or a
// relink, or removed) with this suffix after the path it was started from.
constexpr std::string_view instancesUnlinkedMark = " (deleted)";

// One of the program's executables, with the file its path names now (none when it was removed).
struct InstancesProgram {
    std::filesystem::path path;
    std::optional<struct stat> file;
};

// True when the process runs the program's file (a live link: the same device and inode, not
// merely the same path), or a file that stood at its path and was unlinked since, while no file of
// the marked name is the running image (a program truly called "<path> (deleted)" is another one).
bool instancesRunsExecutable(const std::string& link, const struct stat& image, const InstancesProgram& program) {
    if (std::filesystem::path(link) == program.path) return program.file && instancesSameFile(image, *program.file);
    if (link.size() <= instancesUnlinkedMark.size() || !link.ends_with(instancesUnlinkedMark)) return false;
    if (std::filesystem::path(link.substr(0, link.size() - instancesUnlinkedMark.size())) != program.path) return false;
    struct stat named {};
    return ::stat(link.c_str(), &named) != 0 || !instancesSameFile(image, named);
}

std::optional<struct stat> instancesStat(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

}  // namespace

ProcRunningInstances::ProcRunningInstances(std::filesystem::path executable, std::filesystem::path procRoot)
    : executables_{executable.empty() ? std::filesystem::read_symlink("/proc/self/exe") : std::move(executable)},
      procRoot_(std::move(procRoot)) {}

std::vector<pid_t> ProcRunningInstances::others() {
    std::vector<pid_t> found;
    std::error_code error;
    const pid_t self = ::getpid();
    const uid_t user = ::getuid();
    // Paths name files only within a mount namespace: a process in a container may run another
    // program from the same path, and the " (deleted)" mark says nothing of a file we cannot see.
    const auto ownNamespace = instancesStat(procRoot_ / "self" / "ns" / "mnt");
    if (!ownNamespace) return found;
    std::vector<InstancesProgram> programs;
    for (const auto& executable : executables_) programs.push_back({executable, instancesStat(executable)});
    for (const auto& entry : std::filesystem::directory_iterator(procRoot_, error)) {
        const std::string name = entry.path().filename().string();
        if (!isNumber(name)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        struct stat owner {};
        // Only this user's copies: another user's host is not ours to end.
        if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != user) continue;
        const auto processNamespace = instancesStat(entry.path() / "ns" / "mnt");
        if (!processNamespace || !instancesSameFile(*processNamespace, *ownNamespace)) continue;
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        const auto image = instancesStat(entry.path() / "exe");
        if (linkError || !image || std::none_of(programs.begin(), programs.end(), [&](const InstancesProgram& program) {
                return instancesRunsExecutable(target.string(), *image, program);
            }))
            continue;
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
