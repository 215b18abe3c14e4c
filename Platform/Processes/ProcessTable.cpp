// Reads the process table and environment blocks from /proc.
#include "Platform/Processes/ProcessTable.hpp"

#include "Platform/Files/DirectoryStream.hpp"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tamzil::platform {

namespace {

std::optional<pid_t> pidFromName(const char* name) {
    pid_t pid = 0;
    const std::string_view text(name);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The fields of /proc/<pid>/stat after the command name, which sits in parentheses
// and may hold blanks and ")" itself: the first of them is field 3, the state.
std::optional<std::istringstream> statFieldsAfterName(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    return std::istringstream(line.substr(close + 1));
}

// The parent pid is field 4.
std::optional<pid_t> parentOf(pid_t pid) {
    auto fields = statFieldsAfterName(pid);
    if (!fields) return std::nullopt;
    std::string state;
    pid_t parent = 0;
    if (!(*fields >> state >> parent)) return std::nullopt;
    return parent;
}

// The process group (field 5) and start time (field 22).
struct ProcessStatFields {
    pid_t group = 0;
    unsigned long long startTicks = 0;
};

std::optional<ProcessStatFields> statFieldsOf(pid_t pid) {
    auto fields = statFieldsAfterName(pid);
    if (!fields) return std::nullopt;
    std::string skipped;
    ProcessStatFields result;
    // Fields 3 and 4, then 5 (the group), then 6 to 21, then 22.
    if (!(*fields >> skipped >> skipped >> result.group)) return std::nullopt;
    for (int field = 6; field <= 21; ++field)
        if (!(*fields >> skipped)) return std::nullopt;
    if (!(*fields >> result.startTicks)) return std::nullopt;
    return result;
}

}  // namespace

std::vector<ProcessGroupMember> readProcessGroup(pid_t groupId) {
    std::vector<ProcessGroupMember> members;
    DirectoryStream processes("/proc");
    while (const dirent* entry = processes.next()) {
        const auto pid = pidFromName(entry->d_name);
        if (!pid) continue;
        if (const auto fields = statFieldsOf(*pid); fields && fields->group == groupId) members.push_back({*pid, fields->startTicks});
    }
    return members;
}

unsigned long long bootTicksNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto perSecond = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * perSecond +
           static_cast<unsigned long long>(now.tv_nsec) * perSecond / 1'000'000'000ULL;
}

std::vector<ProcessEntry> readProcessTable() {
    std::vector<ProcessEntry> table;
    DirectoryStream processes("/proc");
    while (const dirent* entry = processes.next()) {
        const auto pid = pidFromName(entry->d_name);
        if (!pid) continue;
        if (const auto parent = parentOf(*pid)) table.push_back({*pid, *parent});
    }
    std::sort(table.begin(), table.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return table;
}

std::vector<pid_t> listProcessIds() {
    std::vector<pid_t> pids;
    DirectoryStream processes("/proc");
    while (const dirent* entry = processes.next())
        if (const auto pid = pidFromName(entry->d_name)) pids.push_back(*pid);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<unsigned long long> processStartTicks(pid_t pid) {
    const auto fields = statFieldsOf(pid);
    if (!fields) return std::nullopt;
    return fields->startTicks;
}

std::optional<uid_t> processOwner(pid_t pid) {
    struct stat status {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &status) != 0) return std::nullopt;
    return status.st_uid;
}

std::string readEnvironmentBlock(pid_t pid) {
    if (pid <= 0) return {};
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!file) return {};
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace tamzil::platform
