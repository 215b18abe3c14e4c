// The memory limit the process runs under: its control group's, cgroup v2 or v1, read once at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tamzil::platform {

// A user service with a memory cap (systemd's MemoryMax=, a container's limit) runs the host in a
// control group whose limit the kernel enforces by killing it. The limit of the process's own
// group is the least of the limits on its path: cgroup v2's memory.max, or v1's
// memory.limit_in_bytes in the memory hierarchy, of the group and each group above it that the
// mount shows (a container's mount may start below the path /proc/self/cgroup names). Small
// files of the kernel's; read on the thread that starts the host, before its loops run.
class MemoryLimit {
public:
    static constexpr const char* selfGroupsPath = "/proc/self/cgroup";
    static constexpr const char* groupsRoot = "/sys/fs/cgroup";

    // The limit in bytes; nullopt when there is none (or none can be read).
    static std::optional<std::uint64_t> ofThisProcess();
    // The same from another /proc/<pid>/cgroup text's file and mount root (a test's fixture folder).
    static std::optional<std::uint64_t> of(const std::filesystem::path& selfGroups, const std::filesystem::path& root);

    // A value of memory.max or memory.limit_in_bytes: nullopt for "max", for v1's "no limit"
    // (a page count near 2^63) and for anything that is not a number.
    static std::optional<std::uint64_t> limitIn(std::string_view text);
};

}  // namespace tamzil::platform
