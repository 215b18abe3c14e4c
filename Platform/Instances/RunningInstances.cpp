// Finds the other running hosts of this home through /proc, and ends them through their pidfds.
#include "Platform/Instances/RunningInstances.hpp"

#include "Platform/Instances/HostHomeClaim.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/sysmacros.h>
#include <optional>
#include <poll.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace tamzil::platform {

namespace {

bool isNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The fields of /proc/<pid>/stat after the command in parentheses: the state letter, then the
// parent's pid.
struct ProcessStat {
    char state = '?';
    pid_t parent = 0;
};

ProcessStat processStat(const std::filesystem::path& process) {
    std::ifstream in(process / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return {};
    ProcessStat fields;
    fields.state = stat[close + 2];
    try {
        fields.parent = static_cast<pid_t>(std::stol(stat.substr(close + 3)));
    } catch (const std::exception&) {
    }
    return fields;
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

// The names (numbers) of the process's descriptors open on the file.
std::vector<std::string> instancesDescriptorsOn(const std::filesystem::path& process, const struct stat& file) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& descriptor : std::filesystem::directory_iterator(process / "fd", error)) {
        // stat follows the descriptor's link to the open file itself, opening nothing.
        const auto target = instancesStat(descriptor.path());
        if (target && instancesSameFile(*target, file)) names.push_back(descriptor.path().filename().string());
    }
    return names;
}

// How a lock file of the home's folder is known once it is no longer at its name (removed or
// replaced since a process opened it): the kernel names it by its former path with the unlinked
// mark ("<folder>/host.lock (deleted)"), the path the process reached it by, so it is matched by
// the folder that path names now (device and inode), whatever path reached the folder; by the
// path's text only where the home folder cannot be looked at.
struct FormerClaimFile {
    std::string fileName;
    std::optional<struct stat> folder;
    std::string realPath;  // when the folder cannot be looked at

    bool matches(const std::string& link, const struct stat& target) const {
        if (link.size() <= instancesUnlinkedMark.size() || !link.ends_with(instancesUnlinkedMark)) return false;
        const std::filesystem::path former = link.substr(0, link.size() - instancesUnlinkedMark.size());
        if (former.filename() != fileName) return false;
        if (!folder) return !realPath.empty() && former.string() == realPath;
        // A file on another device is in no folder of this one: nothing more is looked at.
        if (target.st_dev != folder->st_dev) return false;
        const auto named = instancesStat(former.parent_path());
        return named && instancesSameFile(*named, *folder);
    }
};

// The names of the process's descriptors open on a lock file of the home's folder: the one now
// at its name, or a former one.
std::vector<std::string> instancesDescriptorsOnHomeLock(const std::filesystem::path& process, const struct stat& file,
                                                       const FormerClaimFile& former) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& descriptor : std::filesystem::directory_iterator(process / "fd", error)) {
        const auto target = instancesStat(descriptor.path());
        if (!target || !S_ISREG(target->st_mode)) continue;
        bool formerFile = false;
        if (!instancesSameFile(*target, file)) {
            std::error_code unreadable;
            const std::string link = std::filesystem::read_symlink(descriptor.path(), unreadable).string();
            formerFile = !unreadable && former.matches(link, *target);
        }
        if (instancesSameFile(*target, file) || formerFile) names.push_back(descriptor.path().filename().string());
    }
    return names;
}

// True when one of the descriptors holds a lock: the kernel lists a descriptor's locks in its fdinfo.
bool instancesHoldsLock(const std::filesystem::path& process, const std::vector<std::string>& descriptors) {
    for (const auto& name : descriptors) {
        std::ifstream info(process / "fdinfo" / name);
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("lock:")) return true;
    }
    return false;
}

// The pid the kernel's lock table gives for the flock held on the file: lines such as
// "3: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF" (a waiter's has "->" after the number).
std::optional<pid_t> instancesFlockTaker(const std::filesystem::path& locks, const struct stat& file) {
    std::ifstream table(locks);
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, device;
        fields >> number >> kind >> mode >> access >> pid >> device;
        if (kind != "FLOCK" || device != wanted || !isNumber(pid)) continue;
        const long taker = std::stol(pid);
        if (taker > 0) return static_cast<pid_t>(taker);
    }
    return std::nullopt;
}

// The program the process was started as (its first argument): its other arguments may carry
// what a log must not, so they are left out. Cut to a length a log line bears.
std::string instancesCommand(const std::filesystem::path& process) {
    constexpr std::size_t longest = 256;
    std::ifstream in(process / "cmdline", std::ios::binary);
    std::string command(longest, '\0');
    in.read(command.data(), static_cast<std::streamsize>(longest));
    command.resize(static_cast<std::size_t>(in.gcount()));
    const auto end = command.find('\0');
    if (end != std::string::npos) command.resize(end);
    return command;
}

int openProcessDescriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool processDescriptorReadable(int descriptor, int timeoutMs) {
    pollfd watched{descriptor, POLLIN, 0};
    int ready = 0;
    do ready = ::poll(&watched, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace

ProcRunningInstances::ProcRunningInstances(std::filesystem::path homeClaimFile, std::vector<std::string> programNames,
                                           std::filesystem::path homeMarkFile, std::filesystem::path procRoot)
    : homeClaimFile_(std::move(homeClaimFile)),
      programNames_(std::move(programNames)),
      homeMarkFile_(std::move(homeMarkFile)),
      procRoot_(std::move(procRoot)) {}

bool ProcRunningInstances::runsAHostProgram(const std::filesystem::path& process) const {
    const auto started = instancesStartedFrom(process);
    if (!started) return false;
    const auto name = started->filename().string();
    return std::find(programNames_.begin(), programNames_.end(), name) != programNames_.end();
}

std::vector<RunningHost> ProcRunningInstances::others() {
    struct Found {
        RunningHost host;
        pid_t parent;
        std::optional<struct stat> image;
    };
    std::vector<Found> found;
    std::error_code error;
    const pid_t self = ::getpid();
    const uid_t user = ::getuid();
    // Paths name files only within a mount namespace: a process in a container may run another
    // program of the same name, and the " (deleted)" mark says nothing of a file we cannot see.
    const auto ownNamespace = instancesStat(procRoot_ / "self" / "ns" / "mnt");
    const auto claimFile = instancesStat(homeClaimFile_);
    if (!ownNamespace || !claimFile) return {};
    FormerClaimFile formerClaim{homeClaimFile_.filename().string(),
                                instancesStat(homeClaimFile_.has_parent_path() ? homeClaimFile_.parent_path() : "."), {}};
    if (!formerClaim.folder) {
        const auto folder = HostHomeClaim::homeFolderOf(homeClaimFile_);
        if (!folder.empty()) formerClaim.realPath = (folder / homeClaimFile_.filename()).string();
    }
    // The mark's file is made anew by each host that takes it: the one named now is the held one.
    const auto markFile = homeMarkFile_.empty() ? std::nullopt : instancesStat(homeMarkFile_);
    for (const auto& entry : std::filesystem::directory_iterator(procRoot_, error)) {
        const std::string name = entry.path().filename().string();
        if (!isNumber(name)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        // Taken before the checks: a process still live after them is the one they read, as its
        // pid cannot have passed to another while it lived.
        RunningHost host{pid, false, UniqueDescriptor(openProcessDescriptor(pid))};
        if (host.process.get() < 0 && errno == ESRCH) continue;
        struct stat owner {};
        // Only this user's hosts: another user's host is not ours to end.
        if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != user) continue;
        const auto processNamespace = instancesStat(entry.path() / "ns" / "mnt");
        if (!processNamespace || !instancesSameFile(*processNamespace, *ownNamespace)) continue;
        if (!runsAHostProgram(entry.path())) continue;
        const auto descriptors = instancesDescriptorsOnHomeLock(entry.path(), *claimFile, formerClaim);
        const auto markDescriptors =
            markFile ? instancesDescriptorsOn(entry.path(), *markFile) : std::vector<std::string>();
        if (descriptors.empty() && markDescriptors.empty()) continue;
        host.servesHome = instancesHoldsLock(entry.path(), descriptors) || instancesHoldsLock(entry.path(), markDescriptors);
        const pid_t parent = processStat(entry.path()).parent;
        auto image = instancesStat(entry.path() / "exe");
        if (!hasTerminated(host)) found.push_back({std::move(host), parent, image});
    }
    // A child between its fork and its exec runs its parent's image and holds its descriptors.
    std::map<pid_t, std::optional<struct stat>> images{{self, instancesStat(procRoot_ / "self" / "exe")}};
    for (const auto& one : found) images.emplace(one.host.pid, one.image);
    const auto forkedFromOne = [&](const Found& one) {
        const auto parent = images.find(one.parent);
        return parent != images.end() && parent->second && one.image && instancesSameFile(*parent->second, *one.image);
    };
    std::vector<RunningHost> hosts;
    for (auto& one : found)
        if (!forkedFromOne(one)) hosts.push_back(std::move(one.host));
    return hosts;
}

bool ProcRunningInstances::hasTerminated(const RunningHost& host) {
    // The pidfd reads ready once the process has exited, a zombie too.
    if (host.process.get() >= 0) return processDescriptorReadable(host.process.get(), 0);
    if (::kill(host.pid, 0) != 0 && errno == ESRCH) return true;
    const char state = processStat(procRoot_ / std::to_string(host.pid)).state;
    return state == 'Z' || state == 'X' || state == '?';
}

bool ProcRunningInstances::awaitEnd(const RunningHost& host, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (hasTerminated(host)) return true;
        if (left.count() <= 0) return false;
        if (host.process.get() >= 0) {
            if (processDescriptorReadable(host.process.get(), static_cast<int>(left.count()))) return true;
        } else {
            // Without a pidfd the end can only be looked for.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
        }
    }
}

void ProcRunningInstances::signal(const RunningHost& host, int number) const {
    if (host.process.get() >= 0)
        ::syscall(SYS_pidfd_send_signal, host.process.get(), number, nullptr, 0);
    else
        ::kill(host.pid, number);
}

void ProcRunningInstances::terminate(const RunningHost& host) { signal(host, SIGTERM); }

void ProcRunningInstances::forceTerminate(const RunningHost& host) { signal(host, SIGKILL); }

std::optional<LockHolder> ProcRunningInstances::lockHolder() {
    const auto file = instancesStat(homeClaimFile_);
    if (!file) return std::nullopt;
    const auto taker = instancesFlockTaker(procRoot_ / "locks", *file);
    if (!taker) return std::nullopt;
    const auto process = procRoot_ / std::to_string(*taker);
    const char state = processStat(process).state;
    if (state == 'Z' || state == 'X' || state == '?') return std::nullopt;
    return LockHolder{*taker, instancesCommand(process)};
}

}  // namespace tamzil::platform
